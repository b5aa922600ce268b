#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The one downloadable detection model.
struct ModelCatalogEntry {
  std::string id;            // also the bundle's folder name under the models folder
  std::string repo;          // repository on the public model hub
  std::string revision;
  std::string display_name;
  int32_t window = 0;        // tokens per model window
  bool has_compact = false;  // an int8 variant is offered
  bool gated = false;        // the hub wants the licence accepted and a sign-in
  std::string segment;
};

// One file to download into a bundle folder.
struct BundleFile {
  std::string remote_path;  // below the model's folder on the mirror and the hub
  std::string local_name;
  int64_t approx_bytes = 0;  // only for the progress line
};

inline constexpr const char* kHubBase = "https://huggingface.co/";
inline constexpr const char* kHubHost = "huggingface.co";

const ModelCatalogEntry& modelCatalog();
std::vector<BundleFile> bundleFiles(const ModelCatalogEntry& entry, const std::string& variant);
std::string labelsJson(const ModelCatalogEntry& entry);
std::string manifestJson(const ModelCatalogEntry& entry);
bool isCompleteBundle(const std::filesystem::path& dir);

// The mirror VELMORA_MODEL_MIRROR names, as written; nothing when it is unset
// or empty.
std::optional<std::string> userMirror();
std::string mirrorUrl(const std::string& id, const std::string& remotePath);
std::string hubUrl(const ModelCatalogEntry& entry, const std::string& remotePath);

}  // namespace velmora
