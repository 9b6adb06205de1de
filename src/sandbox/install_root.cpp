// Where a tool's executable is installed, for the sandbox to bind.
#include "sandbox/bubblewrap.hpp"
#include "sandbox/path_ops.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::bubblewrap {

// Adds at most one folder, and nothing for an empty path, a bare file name or a folder the host
// lacks.
void add_install_root(const fs::path& binary, std::vector<fs::path>& roots, const Host& host) {
  if (!binary.has_relative_path()) return;
  fs::path dir = normalise_lexically(binary).parent_path();
  if (dir.empty()) return;
  // The folders beside bin are wanted too: /opt/x/bin/tool gives /opt/x, as does /opt/x/tool.
  if (dir.filename() == "bin") dir = dir.parent_path();
  if (dir.empty() || !host.exists(dir)) return;
  for (const auto& r : roots)
    if (util::same_path(r, dir)) return;
  roots.push_back(dir);
}

void add_install_root(const fs::path& binary, std::vector<fs::path>& roots) {
  add_install_root(binary, roots, real_host());
}

}  // namespace holvik::sandbox::bubblewrap
