/*
 * Tests ModelDetector, which loads a model bundle (an ONNX graph, tokenizer.json and labels.json,
 * plus optional calibration.json and manifest.json) and returns the entities it finds in a text
 * with their offsets and surrogates. Each Bundle copies the fixture folder into its own temporary
 * directory, so a test or case can overwrite one file and check the outcome. Checks come in three
 * kinds: the load status and exact reason string, which heads and finds a loaded detector gives,
 * and how windowing, segmenting, output-shape checks and cancellation behave during detect.
 * found() reduces a run to "TYPE:text" strings in return order and checks each entity's offsets on
 * the way.
 */
#include "detect/model_detector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace model_detector_test {

using detect_test::testSurrogateSecret;

using nlohmann::json;
using records_test::TempDir;

// Fixtures are read from the source tree through the VELMORA_SOURCE_DIR macro, so the build must
// define it.
const std::filesystem::path kFixtures = std::filesystem::path(VELMORA_SOURCE_DIR) / "detect/tests/fixtures";

// A copy of the test bundle (see fixtures/make_test_model.py) that a test may
// change file by file.
class Bundle {
 public:
  // Every Bundle copies the fixture model folder afresh, so a write in one case never leaks into
  // another case or test.
  Bundle() {
    std::filesystem::copy(kFixtures / "model", dir_.path("bundle"));
  }
  // path("") yields the bundle folder itself, which the working-directory test uses.
  std::string path(const std::string& name) const { return dir_.path("bundle/" + name); }
  // Replaces the whole file with the text; cases rely on this to swap in broken content.
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  void write(const std::string& name, const json& value) const { write(name, value.dump()); }
  // Overwrites the graph with another fixture model while keeping the bundle's labels, tokenizer
  // and other files.
  void useModel(const std::string& fixture) const {
    std::filesystem::copy_file(kFixtures / fixture, path("model.fp32.onnx"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  json labels() const { return json::parse(std::ifstream(path("labels.json"))); }

  // An empty head list loads the bundle's default heads, which for the fixture are PERSON, CITY
  // and STREET.
  ModelDetector::Config config(std::vector<std::string> heads = {}) const {
    return {path("model.fp32.onnx"), path("tokenizer.json"), std::move(heads), 0.5f, 1};
  }
  // status and reason are optional out-parameters; null means the caller does not want them.
  std::unique_ptr<ModelDetector> load(std::vector<std::string> heads = {}, int* status = nullptr,
                                      std::string* reason = nullptr) const {
    return ModelDetector::create(config(std::move(heads)), testSurrogateSecret(), status, reason);
  }
  // Why the bundle is invalid; "loaded" when it loads.
  std::string invalidReason() const {
    // Starts at -1 so a create that never writes the status cannot pass as a known code.
    int status = -1;
    std::string reason;
    const auto detector = load({}, &status, &reason);
    if (detector) return "loaded";
    // Checks that the failure is kModelInvalid, not kModelMissing, so cases here only cover
    // content that is present but wrong.
    EXPECT_EQ(status, kModelInvalid);
    return reason;
  }
  int status(std::vector<std::string> heads = {}) const {
    int status = -1;
    const auto detector = load(std::move(heads), &status);
    // A detector must come back exactly when the status is kModelLoaded, and null otherwise.
    EXPECT_EQ(detector != nullptr, status == kModelLoaded);
    return status;
  }

 private:
  TempDir dir_;
};

// Passes nullptr as detect's second argument and checks each entity's [start, end) byte range
// against its own text, so an offset error fails even when the names match.
std::vector<std::string> found(ModelDetector& detector, std::string_view text) {
  std::vector<std::string> out;
  for (const DetectedEntity& e : detector.detect(text, nullptr)) {
    out.push_back(e.type + ":" + e.text);
    EXPECT_EQ(text.substr(e.start, e.end - e.start), e.text);
  }
  return out;
}

TEST(ModelDetector, RuntimeIsAvailable) { ASSERT_TRUE(ModelDetector::runtimeAvailable()); }

TEST(ModelDetector, LoadsTheBundleAndFindsItsWords) {
  const Bundle bundle;
  int status = -1;
  const auto detector = bundle.load({}, &status);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(status, kModelLoaded);
  EXPECT_EQ(detector->heads(), (std::vector<std::string>{"PERSON", "CITY", "STREET"}));
  EXPECT_EQ(detector->modelName(), "velmora test lookup");

  // Weak and Faint are fixture words with set scores; with the 0.5 passed in config, Faint's 0.38
  // is dropped and Weak is kept.
  const std::string text = "Dear Alice Smith, Bob Jr met Weak and Faint in Paris at Main Street.";
  const auto entities = detector->detect(text, nullptr);
  std::vector<std::string> got;
  for (const DetectedEntity& e : entities) {
    got.push_back(e.type + ":" + e.text);
    EXPECT_EQ(text.substr(e.start, e.end - e.start), e.text);
    EXPECT_EQ(e.source, "model");
    EXPECT_TRUE(e.positional);
    // Every find carries a replacement that differs from the original text.
    EXPECT_FALSE(e.surrogate.empty());
    EXPECT_NE(e.surrogate, e.text);
  }
  // Faint scores 0.38, below the threshold; the street head's type is canonical.
  EXPECT_EQ(got, (std::vector<std::string>{"PERSON:Alice Smith", "PERSON:Bob Jr", "PERSON:Weak", "CITY:Paris",
                                           "STREET_ADDRESS:Main Street"}));
  // People and places read as real names and cities, each its own; a street
  // keeps the coded replacement.
  std::set<std::string> realistic;
  for (const DetectedEntity& e : entities) {
    SCOPED_TRACE(e.text);
    // STREET_ADDRESS keeps the coded makeSurrogate value; the other types get realistic names that
    // must differ from it and from each other, which the set insert checks.
    if (e.type == "STREET_ADDRESS") {
      EXPECT_EQ(e.surrogate, makeSurrogate(testSurrogateSecret(), e.type, e.text));
    } else {
      EXPECT_NE(e.surrogate, makeSurrogate(testSurrogateSecret(), e.type, e.text));
      EXPECT_TRUE(realistic.insert(e.surrogate).second);
    }
  }
  // The realistic surrogate can be reproduced from the secret, type, value and the whole text as
  // context, here for the first find, Alice Smith.
  EXPECT_EQ(entities[0].surrogate,
            realisticSurrogate(testSurrogateSecret(), "PERSON", "Alice Smith", nullptr, text, {}));
  // Empty input yields no entities rather than an error.
  EXPECT_TRUE(detector->detect("", nullptr).empty());
}

TEST(ModelDetector, HeadSelectionFollowsTheBundleOrderAndDefaultOff) {
  const Bundle bundle;
  // ORG is off by default but is turned on when asked for, and order follows the bundle rather
  // than the request: ORG, PERSON, EMAIL gives PERSON, ORG. EMAIL, which the result does not
  // include, is dropped.
  const auto chosen = bundle.load({"ORG", "PERSON", "EMAIL"});
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->heads(), (std::vector<std::string>{"PERSON", "ORG"}));
  // Paris is not found because CITY was not among the chosen heads.
  EXPECT_EQ(found(*chosen, "Alice of Acme Corp in Paris"),
            (std::vector<std::string>{"PERSON:Alice", "ORG:Acme Corp"}));
  // A selection that leaves no head at all is refused as invalid.
  EXPECT_EQ(bundle.status({"EMAIL"}), kModelInvalid);
}

TEST(ModelDetector, CalibrationDividesByTheHeadsScaleInEitherSpelling) {
  struct Case {
    std::string calibration;
    std::optional<bool> weakFound;  // nothing: the bundle is invalid
  };
  // Only a positive number read from an object changes the scale. A zero, a negative, a boolean, a
  // non-object or unparseable text is ignored, so Weak stays found. A string is the one value that
  // makes the bundle invalid.
  const std::vector<Case> cases = {
      {R"({"person": 4.0})", false},  // Weak's 0.71 becomes 0.43
      {R"({"PERSON": 4.0})", false},  // as head_order writes it
      {R"({"PERSON": 1, "person": 4.0})", true},  // the exact spelling first
      {R"({"person": 0})", true},     {R"({"person": -1})", true},
      {R"({"person": true})", true},  {R"([4])", true},             {R"(not json)", true},
      {R"({"person": "2"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bundle bundle;
    bundle.write("calibration.json", c.calibration);
    int status = -1;
    const auto detector = bundle.load({}, &status);
    // std::nullopt marks the cases where loading must fail.
    if (!c.weakFound) {
      EXPECT_EQ(status, kModelInvalid) << c.calibration;
      continue;
    }
    ASSERT_NE(detector, nullptr) << c.calibration;
    // Weak is either one find or none, depending on whether the scale applied.
    EXPECT_EQ(found(*detector, "Weak").size(), *c.weakFound ? 1u : 0u) << c.calibration;
  }
}

// Outputs named after the heads in lower case, calibration keyed as
// head_order writes the heads: the bundle loads and finds its names.
TEST(ModelDetector, OutputsNamedInLowerCaseServeTheirHeads) {
  const Bundle bundle;
  // This fixture names its outputs in lower case, while the calibration key is upper case; the
  // scale still reaches PERSON, so Weak drops out and the other finds remain.
  bundle.useModel("lower_outputs.onnx");
  bundle.write("calibration.json", std::string(R"({"PERSON": 4.0})"));
  int status = -1;
  const auto detector = bundle.load({}, &status);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(found(*detector, "Weak Alice Smith in Paris at Main Street"),
            (std::vector<std::string>{"PERSON:Alice Smith", "CITY:Paris", "STREET_ADDRESS:Main Street"}));
}

TEST(ModelDetector, BadBundlesAreMissingOrInvalid) {
  {
    const Bundle bundle;
    // An empty model path returns null even when no status pointer is given.
    EXPECT_EQ(ModelDetector::create({"", bundle.path("tokenizer.json"), {}, 0.5f, 1}, testSurrogateSecret(), nullptr),
              nullptr);
    int status = -1;
    // An empty model path, an absent model file and an absent tokenizer are all kModelMissing,
    // never kModelInvalid.
    ModelDetector::create({"", bundle.path("tokenizer.json"), {}, 0.5f, 1}, testSurrogateSecret(), &status);
    EXPECT_EQ(status, kModelMissing);
    ModelDetector::create({bundle.path("model.int8.onnx"), bundle.path("tokenizer.json"), {}, 0.5f, 1},
                          testSurrogateSecret(), &status);
    EXPECT_EQ(status, kModelMissing);
    ModelDetector::create({bundle.path("model.fp32.onnx"), bundle.path("none.json"), {}, 0.5f, 1},
                          testSurrogateSecret(), &status);
    EXPECT_EQ(status, kModelMissing);
  }
  // Heads are taken from a pristine copy so the label cases below can rebuild valid parts around
  // one broken field.
  const json heads = Bundle().labels()["heads"];
  // The real model bytes are read so a copy one byte short can be written below.
  std::ifstream modelFile(kFixtures / "model/model.fp32.onnx", std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(modelFile)), std::istreambuf_iterator<char>());
  struct Case {
    std::string file;
    std::string text;
    std::string reason;
  };
  // Each reason starts with the offending file's name. The nesting cases open 601 brackets in
  // labels.json and a million in tokenizer.json, and both stop at the same 512-level limit.
  // Windows of 2 and -600 are refused while 3 loads in the window tests, so 3 is the smallest
  // window shown to work.
  const std::vector<Case> cases = {
      {"labels.json", "not json", "labels.json: not valid JSON"},
      {"labels.json", "[]", "labels.json: not an object with \"heads\""},
      {"labels.json", json{{"head_order", {"PERSON"}}}.dump(), "labels.json: not an object with \"heads\""},
      {"labels.json", json{{"heads", heads}}.dump(), "labels.json: no \"head_order\" array"},
      {"labels.json", json{{"heads", heads}, {"head_order", {"PERSON", 7}}}.dump(),
       "labels.json: \"head_order\" holds a value that is not a string"},
      {"labels.json", json{{"heads", {{"PERSON", "O"}}}, {"head_order", {"PERSON"}}}.dump(),
       "labels.json: no labels for the head 'PERSON'"},
      {"labels.json", json{{"heads", {{"PERSON", {"O", 1}}}}, {"head_order", {"PERSON"}}}.dump(),
       "labels.json: a label of the head 'PERSON' is not a string"},
      {"labels.json", json{{"heads", {{"PERSON", json::array()}}}, {"head_order", {"PERSON"}}}.dump(),
       "labels.json: no labels for the head 'PERSON'"},
      {"labels.json", json{{"heads", heads}, {"head_order", {"ORG"}}, {"default_off", {"ORG"}}}.dump(),
       "labels.json: no head selected"},
      // Five heads listed, four outputs: invalid although only four are selected.
      {"labels.json", json{{"heads", heads},
                           {"head_order", {"PERSON", "CITY", "ORG", "STREET", "EMAIL"}},
                           {"default_off", {"EMAIL"}}}.dump(),
       "model.fp32.onnx: 4 outputs for the 5 heads of head_order"},
      // A selected head the graph has no output for, in either spelling.
      {"labels.json", json{{"heads", {{"PERSON", {"O", "B-PERSON-x"}}, {"NAME", {"O", "B-NAME-x"}}}},
                           {"head_order", {"PERSON", "NAME", "CITY", "ORG"}},
                           {"default_off", {"CITY", "ORG"}}}.dump(),
       "model.fp32.onnx: no output 'logits_NAME' or 'logits_name'"},
      {"labels.json", "[" + std::string(600, '[') + std::string(601, ']'), "labels.json: nesting deeper than 512 levels"},
      {"calibration.json", R"({"city": {}})", "calibration.json: the scale of 'CITY' is not a number"},
      {"manifest.json", R"({"window": "512"})", "manifest.json: \"window\" is not an integer"},
      {"manifest.json", R"({"window": 2})", "manifest.json: a window of 2 tokens holds no text"},
      {"manifest.json", R"({"window": -600})", "manifest.json: a window of -600 tokens holds no text"},
      {"manifest.json", R"({"window": 300.5})", "manifest.json: \"window\" is not an integer"},
      {"manifest.json", R"({"model": 5})", "manifest.json: \"model\" is not a string"},
      {"manifest.json", R"({"segment": ["union"]})", "manifest.json: \"segment\" is not a string"},
      {"manifest.json", R"([512])", "manifest.json: not an object"},
      {"tokenizer.json", "{}", "tokenizer.json: no model object"},
      {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":2147483600},"merges":[]}})",
       "tokenizer.json: a vocabulary id is out of range"},
      {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{},"merges":[],"pre":)" + std::string(1000000, '[') +
                             std::string(1000000, ']') + "}}",
       "tokenizer.json: nesting deeper than 512 levels"},
      {"model.fp32.onnx", "not a model", "model.fp32.onnx: not an ONNX model"},
      {"model.fp32.onnx", "<!DOCTYPE html><html>mirror error</html>", "model.fp32.onnx: not an ONNX model"},
      {"model.fp32.onnx", model.substr(0, model.size() - 1),
       "model.fp32.onnx: cut short (" + std::to_string(model.size() - 1) + " bytes, its fields need more)"},
  };
  // A fresh Bundle per case means each case changes exactly one file of an otherwise valid bundle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text.substr(0, 80));
    const Bundle bundle;
    bundle.write(c.file, c.text);
    EXPECT_EQ(bundle.invalidReason(), c.reason);
  }
  {
    const Bundle bundle;
    // A removed labels.json is invalid with the system's error text, unlike an absent model or
    // tokenizer path, which counts as missing.
    std::filesystem::remove(bundle.path("labels.json"));
    EXPECT_EQ(bundle.invalidReason(), "labels.json: cannot be opened (No such file or directory)");
  }
}

// A bundle file that is a FIFO, a device or a folder is refused at once;
// nothing waits for a writer that never comes.
TEST(ModelDetector, BundleFilesMustBeRegularFiles) {
  // All five files are tried, optional ones included: a non-regular calibration.json or
  // manifest.json is refused rather than skipped. The device case uses a symlink to /dev/zero, and
  // opening a FIFO for reading would otherwise block.
  for (const std::string name : {"labels.json", "tokenizer.json", "model.fp32.onnx", "calibration.json",
                                  "manifest.json"}) {
    for (const std::string kind : {"fifo", "device", "folder"}) {
      SCOPED_TRACE(name + " as " + kind);
      const Bundle bundle;
      std::filesystem::remove(bundle.path(name));
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(bundle.path(name).c_str(), 0600), 0);
      } else if (kind == "device") {
        std::filesystem::create_symlink("/dev/zero", bundle.path(name));
      } else {
        std::filesystem::create_directory(bundle.path(name));
      }
      EXPECT_EQ(bundle.invalidReason(), name + ": not a regular file");
    }
  }
}

TEST(ModelDetector, OptionalFilesFallBackToDefaults) {
  // The four manifests are: absent, unparseable, valid with an empty model name, and a boolean
  // window. The first three must load with defaults.
  for (const std::string manifest : {"", "not json", R"({"window": 30, "segment": "Union", "model": ""})",
                                     R"({"window": true})"}) {
    const Bundle bundle;
    if (manifest.empty()) {
      std::filesystem::remove(bundle.path("manifest.json"));
    } else {
      bundle.write("manifest.json", manifest);
    }
    int status = -1;
    const auto detector = bundle.load({}, &status);
    if (manifest == R"({"window": true})") {
      // The boolean window is the one value here that makes the bundle invalid rather than falling
      // back.
      EXPECT_EQ(status, kModelInvalid);  // true reads as a window of 1
      continue;
    }
    ASSERT_NE(detector, nullptr) << manifest;
    // An absent or empty model name falls back to this default.
    EXPECT_EQ(detector->modelName(), "on-device model") << manifest;
    EXPECT_EQ(found(*detector, "Hi Alice Smith"), (std::vector<std::string>{"PERSON:Alice Smith"})) << manifest;
  }
}

TEST(ModelDetector, ABareModelFileNameReadsTheBundleFromTheWorkingDirectory) {
  const Bundle bundle;
  // The previous directory is restored before any ASSERT, so a failure cannot leave the process
  // inside the temporary folder.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(bundle.path(""));
  const auto detector =
      ModelDetector::create({"model.fp32.onnx", "tokenizer.json", {}, 0.5f, 1}, testSurrogateSecret(), nullptr);
  std::filesystem::current_path(previous);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(detector->modelName(), "velmora test lookup");
}

// Names spread over a long text: every window runs, and the overlap never
// doubles a find. Windows without overlap may cut a name in two.
TEST(ModelDetector, WindowsCoverTheWholeTextOnce) {
  // Each repetition is 18 words (16 letters and two names), so 40 of them give 720 words and 80
  // name finds plus Paris. A duplicate or a lost find from overlapping windows would change the
  // list.
  for (const int window : {3, 16, 64, 300}) {
    const Bundle bundle;
    bundle.write("manifest.json", json{{"window", window}});
    const auto detector = bundle.load();
    ASSERT_NE(detector, nullptr);
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
      text += "x y z w v u t s r q p o n m l k Alice Bob ";
      expected.insert(expected.end(), {"PERSON:Alice", "PERSON:Bob"});
    }
    text += "Paris";
    expected.push_back("CITY:Paris");
    EXPECT_EQ(found(*detector, text), expected) << window;
  }
  const Bundle bundle;
  bundle.write("manifest.json", json{{"window", 3}});
  // With a window of 3, each run sees one word, so Alice Smith comes back as two separate PERSON
  // finds.
  const auto tokenByToken = bundle.load();
  ASSERT_NE(tokenByToken, nullptr);
  EXPECT_EQ(found(*tokenByToken, "Alice Smith"), (std::vector<std::string>{"PERSON:Alice", "PERSON:Smith"}));
}

// A name that a window boundary cuts is still protected whole: whichever
// token the boundary falls on, the cut part from one window joins the
// neighbouring window's find. Doe and Lane score lower than the words before
// them, so the window that sees only the first word is the surer one.
TEST(ModelDetector, NamesCutByAWindowBoundaryStayWhole) {
  // Up to 139 leading x's shift the names past every token position of both a 64- and a 35-token
  // window.
  for (const int window : {64, 35}) {
    const Bundle bundle;
    bundle.write("manifest.json", json{{"window", window}});
    const auto detector = bundle.load();
    ASSERT_NE(detector, nullptr);
    for (size_t lead = 0; lead < 140; ++lead) {
      // Each x is one token, so the names start at every token of a window.
      const std::string text = std::string(lead, 'x') + " Alice Doe or Alice Smith at Main Lane or Main Street.";
      SCOPED_TRACE(std::to_string(window) + "/" + std::to_string(lead));
      EXPECT_EQ(found(*detector, text),
                (std::vector<std::string>{"PERSON:Alice Doe", "PERSON:Alice Smith", "STREET_ADDRESS:Main Lane",
                                          "STREET_ADDRESS:Main Street"}));
    }
  }
}

TEST(ModelDetector, SegmentModesMapSentenceFindsBackToTheText) {
  // Multi-byte text before the names checks the code-point to byte mapping of
  // segments that start mid-text.
  std::string text = "Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 first. Then Alice Smith saw Bob in Berlin today!";
  std::string longText;
  while (longText.size() < 1300) longText += "Plain words only here. ";
  longText += text;
  // Every segment mode must give the same three finds at the same offsets for both texts.
  for (const std::string mode : {"none", "auto", "union", "sentence"}) {
    const Bundle bundle;
    bundle.write("manifest.json", json{{"window", 64}, {"segment", mode}});
    const auto detector = bundle.load();
    ASSERT_NE(detector, nullptr);
    const std::vector<std::string> expected = {"PERSON:Alice Smith", "PERSON:Bob", "CITY:Berlin"};
    EXPECT_EQ(found(*detector, text), expected) << mode;
    EXPECT_EQ(found(*detector, longText), expected) << mode;
  }
}

TEST(ModelDetector, OutputsTooSmallForTheWindowAreUnavailableNotRead) {
  const Bundle shortRows;
  // This fixture gives PERSON one row of logits where the window needs four; it still loads, so
  // the shape is checked during detect.
  shortRows.useModel("short_rows.onnx");
  const auto one = shortRows.load();
  ASSERT_NE(one, nullptr);
  try {
    // Reaching the next line means detect returned instead of throwing DetectionUnavailable.
    one->detect("Alice Smith", nullptr);
    ADD_FAILURE() << "detected with one row of logits";
  } catch (const DetectionUnavailable& e) {
    EXPECT_EQ(std::string(e.what()),
              "on-device model failed: output logits_PERSON has shape [1,1,3] where the window needs [1,4,3] of "
              "floats");
  }

  // More labels than the model has classes.
  const Bundle fewClasses;
  json labels = fewClasses.labels();
  // An extra CITY label makes the labels outnumber the model's classes; loading succeeds and
  // detect throws.
  labels["heads"]["CITY"].push_back("I-CITY-extra");
  fewClasses.write("labels.json", labels);
  const auto few = fewClasses.load();
  ASSERT_NE(few, nullptr);
  EXPECT_THROW(few->detect("Paris", nullptr), DetectionUnavailable);
}

TEST(ModelDetector, CancellationBeforeAndDuringARun) {
  const Bundle bundle;
  // The heavy fixture with a 512-token window makes each run slow enough to be cancelled midway.
  bundle.useModel("heavy.onnx");
  bundle.write("manifest.json", json{{"window", 512}});
  const auto detector = bundle.load();
  ASSERT_NE(detector, nullptr);

  {
    CancelState state;
    state.cancel();
    // The state is cancelled before the scope is made, so detect throws OperationCancelled before
    // any run.
    const CancelScope scope(&state);
    EXPECT_THROW(detector->detect("Alice", nullptr), OperationCancelled);
  }

  std::string text;
  // 3000 copies of "word Alice " make 33000 bytes, which takes many windows.
  for (int i = 0; i < 3000; ++i) text += "word Alice ";  // seconds of runs unless cancelled
  CancelState state;
  bool cancelled = false;
  std::atomic<bool> started{false};
  // The scope is created inside the worker, where detect runs. The plain bool is safe to read
  // after join, because join orders the worker's write before the read.
  std::thread worker([&] {
    const CancelScope scope(&state);
    started = true;
    try {
      detector->detect(text, nullptr);
    } catch (const OperationCancelled&) {
      cancelled = true;
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Into the runs, most likely; a cancel that comes before them is the case
  // above again, so a slow start cannot fail this.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.cancel();  // never throws, whatever the run is doing
  // A second cancel on an already cancelled state is allowed and must not throw.
  state.cancel();
  worker.join();
  // detect must have ended by throwing OperationCancelled, not by finishing the text.
  EXPECT_TRUE(cancelled);
  // A later detection without a cancelled state runs normally.
  EXPECT_EQ(found(*detector, "Alice"), (std::vector<std::string>{"PERSON:Alice"}));
}

}  // namespace
}  // namespace velmora
