#include "observer/observer.h"

#include "observe/clocks.h"
#include "observe/price_table.h"
#include "observe/turn_meter.h"
#include "observer/observe_document.h"
#include "observer/observer_options.h"
#include "observer/read_file.h"

namespace velmora {

int runObserver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::optional<ObserverOptions> options = parseObserverArgs(args);
  if (!options) {
    err << kObserverUsage;
    return 2;
  }

  bool ok = true;
  const std::string request = readFile(options->request_file, ok);
  if (!ok) {
    err << "velmora-observe: cannot read " << options->request_file << '\n';
    return 1;
  }
  const std::string response = readFile(options->response_file, ok);
  if (!ok) {
    err << "velmora-observe: cannot read " << options->response_file << '\n';
    return 1;
  }

  const PriceTable prices = defaultPriceTable();
  TurnMeter meter(options->app, &prices, steadyClockMs());
  meter.onRequest(options->path, request);
  if (options->non_streaming) {
    meter.onResponseBody(response);
  } else {
    // One feed with everything: every complete event of the stream is parsed.
    meter.onResponseBytes(response);
  }
  const TurnRecord record = meter.finish();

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
