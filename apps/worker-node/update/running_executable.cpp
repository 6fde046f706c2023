// The running executable: the path it was started under and the file it runs.
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include "apps/worker-node/update/update.h"
#include "platform/files/files.h"

namespace sarnik {
namespace {

// Started as "ld-linux-x86-64.so.2 <program>": the kernel ran the program interpreter itself, so
// it left no interpreter's base address, although the program that the interpreter then loaded
// names one. A static executable names none and is never taken for this.
bool startedThroughInterpreter() {
  if (::getauxval(AT_BASE) != 0) return false;
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(::getauxval(AT_PHDR));
  const auto count = ::getauxval(AT_PHNUM);
  if (headers == nullptr) return false;
  for (unsigned long i = 0; i < count; i++) {
    if (headers[i].p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

Result<runningExecutable> findRunningExecutable() {
  // The name execve was given ("./sarnik-node", a path found on PATH). /proc/self/exe follows the
  // file when another run renames it to ".previous"; this name stays where the schedule starts.
  // The interpreter, started directly, sets it to the program's name.
  std::string started;
  if (const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); name != nullptr) started = name;
  if (started.empty()) {
    Result<std::string> reported = files::executablePath();
    if (!reported) return reported.error();
    started = *reported;
  }
  Result<std::string> resolved = files::resolveLinks(started);
  runningExecutable exe;
  exe.Path = resolved ? *resolved : started;
  // /proc/self/exe then names the interpreter, never the file at the path: every check would find
  // the executable replaced meanwhile and end silently.
  if (startedThroughInterpreter()) {
    Result<std::string> interpreter = files::executablePath();
    return Error::make("started through the program interpreter " +
                       (interpreter ? *interpreter : std::string("(unknown)")) + "; start " + exe.Path +
                       " itself to let it update");
  }
  // The link itself leads to the running file, whatever has become of its name.
  Result<files::fileInfo> running = files::statFile("/proc/self/exe");
  if (!running) return running.error();
  exe.Device = running->Device;
  exe.Inode = running->Inode;
  return exe;
}

}  // namespace sarnik
