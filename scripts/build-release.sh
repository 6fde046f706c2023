#!/usr/bin/env bash
# Builds the release for every x86-64 Linux host into dist/: a statically linked sarnik-node
# (no program interpreter, no shared libraries), its SHA-256, the update manifest for the
# server and the licence texts of everything linked in; beside them the companion
# sarnik-nodectl, static too, and the manual pages.
#
# libcurl and simdjson are compiled from Debian's source packages (Debian ships no usable
# static libcurl: its libcurl.a needs GSS-API, LDAP, RTMP and SSH); OpenSSL, zlib, nghttp2,
# c-ares and the C and C++ runtimes come from Debian's static libraries. The source packages
# and the built libraries stay cached in the build folder, so later runs only rebuild the node.
#
# Environment: SARNIK_VERSION, SARNIK_DEFAULT_SERVER and SARNIK_RELEASE_KEYS (the Ed25519 public
# keys that the node accepts releases from) as in the normal build (their CMake defaults when
# unset); SARNIK_SIGNING_KEY, an Ed25519 private key (PEM) that signs the manifest, which is
# unsigned without it; SARNIK_RELEASE_BUILD_DIR (default build-release) and SARNIK_DIST_DIR
# (default dist); these three paths relative to the repository; SOURCE_DATE_EPOCH (default: the
# time of the last commit).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export LC_ALL=C TZ=UTC
umask 022

absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$root/$1" ;; esac; }
out=$(absolute "${SARNIK_RELEASE_BUILD_DIR:-build-release}")
dist=$(absolute "${SARNIK_DIST_DIR:-dist}")
jobs=$(nproc)
libdir=/usr/lib/$(gcc -print-multiarch)
# Times and build paths stay out of everything compiled, so that the same commit gives the
# same bytes in any folder.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
prefix_map="-ffile-prefix-map=$root=/sarnik -ffile-prefix-map=$out=/sarnik/build-release"
common_flags="-O2 -DNDEBUG -ffunction-sections -fdata-sections $prefix_map"

# A missing or unusable signing key fails now rather than after the build.
signing_key=""
if [ -n "${SARNIK_SIGNING_KEY:-}" ]; then
  signing_key=$(absolute "$SARNIK_SIGNING_KEY")
  signing_public=$(python3 scripts/release_manifest.py public-key "$signing_key")
  echo "build-release: the manifest will be signed by the key $signing_public"
fi

scripts/install-deps.sh
mkdir -p "$out" "$dist"

# --- Debian source packages ------------------------------------------------------------------
# A private apt configuration holds source entries derived from this machine's own Debian
# entries (deb -> deb-src), so the system's apt setup is left as it is and no mirror is named
# here. Both forms are read: deb822 (Debian 12's debian.sources) and one-line sources.list.
apt_dir=$out/apt
apt_ready=""
prepare_apt() {
  [ -n "$apt_ready" ] && return
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt_dir/sources.list.d/debian-src.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
  fi
  if [ ! -s "$apt_dir/sources.list" ] && [ ! -s "$apt_dir/sources.list.d/debian-src.sources" ]; then
    echo "build-release: no Debian entries in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list" >&2
    exit 1
  fi
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "$(id -un)";
EOF
  if ! APT_CONFIG=$apt_dir/apt.conf apt-get update -qq >"$apt_dir/update.log" 2>&1; then
    cat "$apt_dir/update.log" >&2
    echo "build-release: the source indexes of Debian's mirrors cannot be read" >&2
    exit 1
  fi
  apt_ready=1
}

# Fetches and unpacks (with Debian's patches) a source package once; prints its folder.
source_package() {  # name [version]
  local name=$1 version=${2:-} dir=$out/src/$1
  if [ ! -f "$dir/.unpacked" ]; then
    prepare_apt
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && APT_CONFIG=$apt_dir/apt.conf apt-get source -qq "$name${version:+=$version}") \
      >"$dir/fetch.log" 2>&1; then
      cat "$dir/fetch.log" >&2
      echo "build-release: apt-get source $name${version:+=$version} failed" >&2
      exit 1
    fi
    touch "$dir/.unpacked"
  fi
  local dsc
  dsc=$(ls "$dir"/*.dsc)
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  printf '%s\t%s\n' "$(sed -n 's/^Version: //p' "$dsc")" "$tree"
}

# --- static libcurl: HTTP and HTTPS only -----------------------------------------------------
# OpenSSL, zlib, nghttp2 and c-ares; every other protocol and feature the node does not use
# is left out. NTLM and netrc are left out also because they reach the password database,
# and OpenSSL's configuration file is not read: a foreign distribution's file may name
# modules that a static executable cannot load.
curl_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON
  -DENABLE_ARES=ON -DENABLE_IPV6=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_CRYPTO_AUTH=ON
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
)
IFS=$'\t' read -r curl_version curl_src < <(source_package curl)
curl_prefix=$out/curl
curl_stamp="$curl_version ${curl_options[*]} $common_flags"
if [ ! -f "$curl_prefix/lib/libcurl.a" ] || [ "$(cat "$curl_prefix/.stamp" 2>/dev/null)" != "$curl_stamp" ]; then
  echo "build-release: building libcurl $curl_version"
  rm -rf "$out/curl-build" "$curl_prefix"
  cmake -S "$curl_src" -B "$out/curl-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$common_flags" -DCMAKE_INSTALL_PREFIX="$curl_prefix" \
    -DCMAKE_FIND_LIBRARY_SUFFIXES=.a -DCMAKE_INSTALL_LIBDIR=lib "${curl_options[@]}" \
    >"$out/curl-configure.log" 2>&1 || { cat "$out/curl-configure.log" >&2; exit 1; }
  ninja -C "$out/curl-build" -j "$jobs" install >"$out/curl-build.log" 2>&1 ||
    { tail -n 50 "$out/curl-build.log" >&2; exit 1; }
  printf '%s' "$curl_stamp" >"$curl_prefix/.stamp"
fi

# --- simdjson: its single source file, the version of the header the normal build uses -------
simdjson_wanted=$(dpkg-query -W -f='${Version}' libsimdjson-dev)
IFS=$'\t' read -r simdjson_version simdjson_src < <(source_package simdjson "$simdjson_wanted")
simdjson_prefix=$out/simdjson
simdjson_stamp="$simdjson_version $common_flags"
if [ ! -f "$simdjson_prefix/lib/libsimdjson.a" ] || [ "$(cat "$simdjson_prefix/.stamp" 2>/dev/null)" != "$simdjson_stamp" ]; then
  echo "build-release: building simdjson $simdjson_version"
  rm -rf "$simdjson_prefix"
  mkdir -p "$simdjson_prefix/lib" "$simdjson_prefix/include"
  cp "$simdjson_src/singleheader/simdjson.h" "$simdjson_prefix/include/"
  # shellcheck disable=SC2086  # flag lists
  g++ -std=c++17 $common_flags -DSIMDJSON_THREADS_ENABLED=1 -I"$simdjson_prefix/include" \
    -c "$simdjson_src/singleheader/simdjson.cpp" -o "$simdjson_prefix/lib/simdjson.o"
  ar rcsD "$simdjson_prefix/lib/libsimdjson.a" "$simdjson_prefix/lib/simdjson.o"
  cat >"$simdjson_prefix/simdjson-config.cmake" <<'EOF'
# simdjson compiled from its single source file, as a static library.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
add_library(simdjson::simdjson STATIC IMPORTED)
set_target_properties(simdjson::simdjson PROPERTIES
  IMPORTED_LOCATION "${CMAKE_CURRENT_LIST_DIR}/lib/libsimdjson.a"
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "SIMDJSON_THREADS_ENABLED=1"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
EOF
  printf '%s' "$simdjson_stamp" >"$simdjson_prefix/.stamp"
fi

# --- the node -------------------------------------------------------------------------------
# Only static archives are linked; libcurl's own dependencies follow everything else on the
# link line. The executable is stripped; its build ID is a hash of its contents.
node_options=(-DCMAKE_BUILD_TYPE=Release -DSARNIK_TESTS=OFF -DSARNIK_BENCH=OFF -DSARNIK_FUZZ=OFF
  -DCMAKE_C_FLAGS_RELEASE="$common_flags" -DCMAKE_CXX_FLAGS_RELEASE="$common_flags"
  -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,--gc-sections -Wl,--build-id=sha1 -Wl,--trace"
  -DCMAKE_CXX_STANDARD_LIBRARIES="-lcares -lnghttp2 -lssl -lcrypto -lz"
  -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_USE_STATIC_LIBS=ON
  -DCURL_NO_CURL_CMAKE=ON -DCURL_INCLUDE_DIR="$curl_prefix/include" -DCURL_LIBRARY_RELEASE="$curl_prefix/lib/libcurl.a"
  -Dsimdjson_DIR="$simdjson_prefix")
# A library found by full path must be the archive: the linker refuses a shared object in a
# static link.
[ -f "$libdir/libexpat.a" ] && node_options+=(-DEXPAT_LIBRARY="$libdir/libexpat.a")
# Unset, a variable drops what an earlier run left in the cache, so that the CMake default applies.
if [ -n "${SARNIK_VERSION:-}" ]; then node_options+=(-DSARNIK_VERSION="$SARNIK_VERSION")
else node_options+=(-USARNIK_VERSION); fi
if [ -n "${SARNIK_DEFAULT_SERVER:-}" ]; then node_options+=(-DSARNIK_DEFAULT_SERVER="$SARNIK_DEFAULT_SERVER")
else node_options+=(-USARNIK_DEFAULT_SERVER); fi
if [ -n "${SARNIK_RELEASE_KEYS:-}" ]; then node_options+=(-DSARNIK_RELEASE_KEYS="$SARNIK_RELEASE_KEYS")
else node_options+=(-USARNIK_RELEASE_KEYS); fi
cmake -S "$root" -B "$out/node" -G Ninja "${node_options[@]}" >"$out/node-configure.log" 2>&1 ||
  { cat "$out/node-configure.log" >&2; exit 1; }
rm -f "$out/node/sarnik-node" "$out/node/sarnik-nodectl"
ninja -C "$out/node" -j "$jobs" sarnik-node sarnik-nodectl >"$out/node-build.log" 2>&1 ||
  { tail -n 80 "$out/node-build.log" >&2; exit 1; }
exe=$out/node/sarnik-node

# The glibc functions that need NSS modules at run time and that the linker still finds in
# Debian's static libraries. None is reached by the node, so none loads a module:
#   dlopen           OpenSSL's DSO loader, for engines and provider modules that only a
#                    configuration file names; libcurl is built not to read that file.
#   getaddrinfo      OpenSSL's BIO_lookup_ex, for OpenSSL's own connect and accept BIOs;
#                    libcurl opens its own sockets and resolves names through c-ares.
#   gethostbyname    OpenSSL's legacy BIO_gethostbyname, which nothing here calls.
#   getservbyname    c-ares's ares_getaddrinfo for a service given by name; libcurl always
#                    passes the port as a number, flagged ARES_AI_NUMERICSERV.
#   getservbyport_r  c-ares's ares_getnameinfo, which libcurl never calls (the object file
#                    comes in for a helper that name resolution shares).
# Any other such warning fails the build until it has been looked at.
allowed_nss=" dlopen getaddrinfo gethostbyname getservbyname getservbyport_r "
unexpected=""
while read -r name; do
  [[ $allowed_nss == *" $name "* ]] || unexpected+=" $name"
done < <(sed -nE "s/.*warning: Using '([^']+)' in statically linked applications.*/\1/p" "$out/node-build.log" | sort -u)
if [ -n "$unexpected" ]; then
  grep -B1 'in statically linked applications' "$out/node-build.log" >&2
  echo "build-release: the executable now links NSS-reaching functions:$unexpected" >&2
  exit 1
fi

# No program interpreter and no shared libraries, or it is not the release.
for built in "$exe" "$out/node/sarnik-nodectl"; do
  if readelf -lW "$built" | grep -q 'INTERP' || readelf -dW "$built" 2>/dev/null | grep -q 'NEEDED'; then
    echo "build-release: $built is not statically linked" >&2
    exit 1
  fi
  case $(ldd "$built" 2>&1 || true) in
    *"not a dynamic executable"*) ;;
    *) echo "build-release: ldd does not call $built static" >&2; exit 1 ;;
  esac
done
version=$("$exe" -version)
if ! [[ $version =~ ^[A-Za-z0-9._+~-]+$ ]]; then
  echo "build-release: version \"$version\" has characters that do not belong in a release name" >&2
  exit 1
fi

# --- dist/ ----------------------------------------------------------------------------------
rm -f "$dist/sarnik-node" "$dist/sarnik-node.sha256" "$dist/worker-node-update.json" "$dist/THIRD-PARTY-NOTICES"
cp "$exe" "$dist/sarnik-node"
chmod 0755 "$dist/sarnik-node"
(cd "$dist" && sha256sum sarnik-node >sarnik-node.sha256)
# The companion and the manual pages: for the operator, not part of the update.
rm -f "$dist/sarnik-nodectl" "$dist/sarnik-node.1" "$dist/sarnik-nodectl.1"
cp "$out/node/sarnik-nodectl" "$dist/sarnik-nodectl"
chmod 0755 "$dist/sarnik-nodectl"
cp "$root/man/sarnik-node.1" "$root/man/sarnik-nodectl.1" "$dist/"
chmod 0644 "$dist/sarnik-node.1" "$dist/sarnik-nodectl.1"
digest=$(cut -d' ' -f1 "$dist/sarnik-node.sha256")
python3 scripts/release_manifest.py write --version "$version" --file sarnik-node \
  ${signing_key:+--signing-key "$signing_key"} "$dist" >/dev/null

# Licences of everything linked in: the Debian packages whose archives and start files the
# linker read, and the two source packages built here.
notice_entries=()  # "package<TAB>version<TAB>copyright file"
while read -r file; do
  pkg=$(dpkg -S "$(realpath "$file")" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  if [ -z "$pkg" ]; then
    echo "build-release: no Debian package owns $file, which the linker read" >&2
    exit 1
  fi
  notice_entries+=("$pkg"$'\t'"$(dpkg-query -W -f='${Version}' "$pkg")"$'\t'"/usr/share/doc/$pkg/copyright")
done < <(grep -oE '^/usr/[^ ():]+\.(a|o)' "$out/node-build.log" | sort -u)
notice_entries+=("curl (source package)"$'\t'"$curl_version"$'\t'"$curl_src/debian/copyright")
notice_entries+=("simdjson (source package)"$'\t'"$simdjson_version"$'\t'"$simdjson_src/debian/copyright")
{
  echo "sarnik-node $version contains the following software, statically linked."
  echo "Each part's licence follows, as its Debian package states it."
  declare -A seen=()
  while IFS=$'\t' read -r pkg pkg_version copyright; do
    echo
    echo "================================================================================"
    echo "$pkg $pkg_version"
    echo "================================================================================"
    sum=$(sha256sum <"$copyright" | cut -d' ' -f1)
    if [ -n "${seen[$sum]:-}" ]; then
      echo "The same licence text as for ${seen[$sum]} above."
    else
      seen[$sum]=$pkg
      cat "$copyright"
    fi
  done < <(printf '%s\n' "${notice_entries[@]}" | sort -u)
} >"$dist/THIRD-PARTY-NOTICES"

echo "build-release: $dist/sarnik-node $version, $(stat -c %s "$dist/sarnik-node") bytes, sha256 $digest${signing_key:+, signed}"
