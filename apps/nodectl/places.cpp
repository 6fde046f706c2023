/*
 * Resolves where the node keeps its files for the current user: the home directory, the credential
 * file the option names (resolved as the node does), the fixed file scheduled runs read, the
 * install target and the unit directory. The first error returns at once.
 */
#include <cstdlib>

#include "apps/nodectl/nodectl.h"
#include "apps/worker-node/autostart/autostart.h"
#include "apps/worker-node/autostart/autostart_linux.h"
#include "apps/worker-node/node_paths.h"
#include "apps/worker-node/server/credentials.h"
#include "platform/files/files.h"

namespace sarnik::nodectl {

Result<nodePlaces> findPlaces(const std::string& credentialFileOption) {
  nodePlaces places;
  Result<std::string> home = homeDirectory();
  if (!home) return home.error();
  places.Home = *home;
  Result<std::string> path = credentialPath(credentialFileOption);
  if (!path) return path.error();
  places.CredentialFile = *path;
  // An empty option means the node's default path; status compares it with the scheduled one only
  // when enrolled and scheduled.
  places.DefaultCredentialFile = credentialFileOption.empty();
  places.ScheduledCredentialFile = files::joinPath({*home, ".config", "sarnik", "node.json"});
  places.InstallTarget = installTargetPath(*home);
  places.UnitDirectory = userUnitDirectory(*home);
  return places;
}

}  // namespace sarnik::nodectl
