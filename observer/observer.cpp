#include "observer/observer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observe/clocks.h"
#include "observe/price_table.h"
#include "observe/turn_meter.h"
#include "observe/usage_extractor.h"
#include "observe/utf8_sequence.h"
#include "observer/exchange_path.h"
#include "observer/observe_document.h"
#include "observer/observer_options.h"
#include "observer/read_file.h"

namespace velmora {
namespace {

// A request, and a response that is one JSON document, are read whole; a
// stream is read in pieces, whatever its size.
constexpr int64_t kMaxWholeBytes = int64_t{64} << 20;
// Enough of a response to tell its protocol by.
constexpr size_t kResponseStartBytes = 4096;

// A file read whole: its text, or why it cannot serve.
struct WholeFile {
  std::string text;
  std::optional<std::string> problem;
};

WholeFile readWhole(const std::string& path, std::string_view what) {
  WholeFile file;
  bool ok = true;
  bool tooLarge = false;
  file.text = readFile(path, ok, tooLarge, kMaxWholeBytes);
  if (!ok) {
    file.problem = "cannot read " + path;
  } else if (tooLarge) {
    file.problem = path + ": " + std::string(what) + " larger than " + std::to_string(kMaxWholeBytes >> 20) + " MiB";
  } else if (file.text.empty()) {
    file.problem = path + ": empty " + std::string(what);
  }
  return file;
}

// Whether `text` is one JSON document; bytes that are not UTF-8 are read as
// a stand-in character, as the meter reads them.
bool isJson(std::string_view text) {
  std::string checked;
  checked.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t k = 0; k < text.size();) {
    const size_t length = utf8SequenceLength(bytes + k, text.size() - k);
    if (length == 0) {
      checked += '?';
      ++k;
    } else {
      checked.append(text.substr(k, length));
      k += length;
    }
  }
  return nlohmann::json::accept(checked.begin(), checked.end());
}

}  // namespace

int runObserver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::optional<ObserverOptions> options = parseObserverArgs(args);
  if (!options) {
    err << kObserverUsage;
    return 2;
  }
  const auto fail = [&err](const std::string& why) {
    err << "velmora-observe: " << why << '\n';
    return 1;
  };

  const WholeFile request = readWhole(options->request_file, "request body");
  if (request.problem) return fail(*request.problem);
  if (!isJson(request.text)) return fail(options->request_file + ": request body is not JSON");

  const PriceTable prices = defaultPriceTable();
  TurnMeter meter(options->app, &prices, steadyClockMs());
  // Without a path, the response's first bytes may tell the protocol.
  const auto begin = [&](std::string_view responseStart) {
    const std::string path = options->path.empty() ? pathFromBodies(request.text, responseStart) : options->path;
    meter.onRequest(path, request.text);
  };
  if (options->non_streaming) {
    const WholeFile response = readWhole(options->response_file, "response");
    if (response.problem) return fail(*response.problem);
    if (!isJson(response.text)) {
      return fail(options->response_file + ": response is not one JSON document (a stream? leave out --non-streaming)");
    }
    begin(std::string_view(response.text).substr(0, kResponseStartBytes));
    meter.onResponseBody(response.text);
  } else {
    // Through the stream parser a piece at a time, as the daemon reads it.
    std::string start;
    bool begun = false;
    const bool read = readFileInPieces(options->response_file, [&](std::string_view piece) {
      if (!begun) {
        start.append(piece);
        if (start.size() < kResponseStartBytes) return true;
        begin(start);
        begun = true;
        piece = start;
      }
      meter.onResponseBytes(piece);
      return true;
    });
    if (!read) return fail("cannot read " + options->response_file);
    if (!begun) {
      if (start.empty()) return fail(options->response_file + ": empty response");
      begin(start);
      meter.onResponseBytes(start);
    }
  }
  TurnRecord record = meter.finish();
  if (!options->non_streaming && meter.events() == 0) {
    return fail(options->response_file + ": no event stream (a whole response? add --non-streaming)");
  }
  // The daemon records such a stream as cut, and prices it on the counts it
  // read; so does the report, and it says so.
  // A provider's error event ends its stream its own way: the report names it.
  const UsageExtractor& read = meter.extractor();
  if (!record.degrade_reason && meter.cut() && !read.error_type && !read.error_message) {
    record.degrade_reason =
        "stream ended without its final event " + std::string(finalEventName(record.protocol));
  }

  out << formatObserveDocument(buildObserveDocument(record, meter.extractor(), prices));
  // The document says what could not be read; the status tells a script
  // that its figures are incomplete.
  if (record.degrade_reason) {
    err << "velmora-observe: " << *record.degrade_reason << '\n';
    return 1;
  }
  return 0;
}

}  // namespace velmora
