// Stand-in for the installer while compiler/install.cpp is not part of the
// tree: every install is refused, so nothing live is ever touched.
#include "compiler/install.h"

namespace velk::install {

int install_compiled(const std::string& /*compiled_dir*/, const Options& /*options*/,
                     std::string* error) {
  if (error) *error = "the installer is not built into this velk_rules";
  return 1;
}

}  // namespace velk::install
