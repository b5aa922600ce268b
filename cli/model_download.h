#pragma once

#include <filesystem>
#include <string>

#include "cli/cli_config.h"
#include "cli/model_bundle.h"

namespace velmora {

// Runs the system's curl for one file; its exit status, 1 when it was killed
// or could not be forked, 127 when it could not be run.
int runCurl(const std::string& url, const std::string& outPath, const std::string& headerFile);

// Fetches one bundle file into `bundleDir` (mirror first, then the hub);
// false after its failure messages. The file takes its final name only
// once it arrived whole.
bool downloadBundleFile(const ModelCatalogEntry& entry, const BundleFile& file, const std::filesystem::path& bundleDir,
                        const CliConfig& config);

}  // namespace velmora
