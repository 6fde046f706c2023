#include "tests/support/as_nobody.h"

#include <unistd.h>

namespace sarnik::support::testing {

nobodyRun runAsNobody(const std::function<std::string()>& f) {
  nobodyRun run;
  int p[2];
  if (::pipe(p) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::close(p[0]);
    if (::geteuid() == 0 && (::setgid(nobodyID) != 0 || ::setuid(nobodyID) != 0)) ::_exit(3);
    const std::string text = f();
    ::_exit(::write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(p[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) run.Text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (::waitpid(pid, &run.Status, 0) != pid) run.Status = -1;
  return run;
}

}  // namespace sarnik::support::testing
