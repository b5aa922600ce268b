/*
 * Carries out the `velmora model` subcommands: listing bundle folders under the models folder,
 * fetching the catalog model, and choosing a bundle. fetchModel downloads each file with
 * downloadBundleFile, writes labels.json and manifest.json, then loads the whole bundle with
 * bundleProblem before reporting success. useModel resolves its argument first as a path and then
 * as a name under the models folder, and saves the absolute path to the config. Exit codes are 0
 * on success, 1 on failure and 2 for usage errors.
 */
#include "cli/model_commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/daemon_control.h"
#include "cli/model_bundle.h"
#include "cli/model_download.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Truncates any older file; closing before the check lets a failed final flush count too. The
// runtime_error it throws is not caught in fetchModel.
void writeWhole(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// Without an error_code, fs::exists throws filesystem_error when the status cannot be read.
bool existsAt(const fs::path& path) { return fs::exists(path); }

}  // namespace

int listModels(const CliConfig& config) {
  const fs::path models = modelsDir(config);
  bool listed = false;
  std::error_code error;
  // Iteration ends at the first error, so a models folder that is missing or unreadable just lists
  // nothing.
  for (fs::directory_iterator it(models, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    const fs::path& path = it->path();
    // The active bundle is marked by exact string equality with model_dir, which useModel stores
    // as an absolute path.
    std::cout << (path.string() == config.model_dir ? "* " : "  ") << path.filename().string()
              << (isCompleteBundle(path) ? "" : "  (incomplete)") << '\n';
    listed = true;
  }
  // A chosen bundle outside the models folder is shown separately, and the "no models" hint is
  // then skipped; the test compares strings by prefix.
  if (!config.model_dir.empty() && !config.model_dir.starts_with(models.string())) {
    std::cout << "* " << config.model_dir << "  (external path)\n";
    return 0;
  }
  if (!listed) std::cout << "no models — `velmora model fetch` downloads one (~1.2 GB)\n";
  return 0;
}

int fetchModel(const CliConfig& config, const std::string& variantWord) {
  const ModelCatalogEntry& entry = modelCatalog();
  // Any word but "compact", the empty one included, means the full variant.
  std::string variant = variantWord == "compact" ? "compact" : "full";
  if (variant == "compact" && !entry.has_compact) {
    std::cout << entry.display_name << " ships full size only; fetching that.\n";
    variant = "full";
  }
  createStateDir(config);
  const fs::path bundle = modelsDir(config) / entry.id;
  createPrivateDirectories(bundle);
  std::cout << "fetching " << entry.id << " (" << variant << ")\n";
  for (const BundleFile& file : bundleFiles(entry, variant)) {
    // Stops at the first failed file; files already fetched stay and are reused on the next fetch
    // if they still load.
    if (!downloadBundleFile(entry, file, bundle, config)) return 1;
  }
  // Both are rewritten on every fetch, after the downloads.
  writeWhole(bundle / "labels.json", labelsJson(entry));
  writeWhole(bundle / "manifest.json", manifestJson(entry));

  // "done" promises a bundle the daemon loads.
  if (const std::string problem = bundleProblem(bundle); !problem.empty()) {
    std::cerr << "the bundle would not load (" << problem << ")\n";
    return 1;
  }
  std::cout << "done. activate it with: velmora model use " << entry.id << '\n';
  return 0;
}

int useModel(CliConfig& config, const std::string& idOrPath) {
  if (idOrPath.empty()) {
    std::cerr << "usage: velmora model use <id-or-path>\n";
    return 2;
  }
  fs::path candidate = idOrPath;
  // The literal path is tried first, relative to the working directory, so a local folder named
  // like an id wins over the bundle of that name.
  if (!existsAt(candidate)) candidate = modelsDir(config) / idOrPath;
  if (!existsAt(candidate)) {
    std::cerr << "no bundle at " << idOrPath << " — `velmora model list`\n";
    return 1;
  }
  if (!isCompleteBundle(candidate)) {
    std::cerr << candidate.string() << " is incomplete (needs a graph, tokenizer.json, labels.json)\n";
    return 1;
  }
  // Stored absolute so the config still works from any working directory.
  config.model_dir = fs::absolute(candidate).string();
  // Cleared so the saved config names only the local bundle and no endpoint.
  config.endpoint_url.clear();
  if (!saveConfig(config)) return 1;
  // A running daemon keeps its old model until it is restarted.
  if (daemonHealthy(config)) std::cout << "restart to load it: velmora restart\n";
  return 0;
}

int runModelCommand(CliConfig& config, const std::string& action, const std::string& argument) {
  // A bare `velmora model` lists.
  if (action.empty() || action == "list") return listModels(config);
  if (action == "fetch") return fetchModel(config, argument);
  if (action == "use") return useModel(config, argument);
  std::cerr << "usage: velmora model [list|fetch [compact]|use <id>]\n";
  return 2;
}

}  // namespace velmora
