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
// false after its failure messages. The file takes its final name only once
// it arrived whole and reads as the daemon reads it; one already there is
// kept only when it reads so too.
bool downloadBundleFile(const ModelCatalogEntry& entry, const BundleFile& file, const std::filesystem::path& bundleDir,
                        const CliConfig& config);

// Why a bundle file at `path` (its final name or a temporary one) would not
// load as `localName` ("tokenizer.json: not valid JSON"); empty when it would.
std::string bundleFileProblem(const std::string& localName, const std::filesystem::path& path);

// Why the bundle in `dir` would not load in the daemon, read with the
// daemon's own reader short of the inference runtime; empty when it would.
std::string bundleProblem(const std::filesystem::path& dir);

}  // namespace velmora
