// models/download_services.cpp
#include "models/download_services.h"

namespace kavro::models {

OrderedJson download_progress_json(const DownloadProgress& p) {
  OrderedJson json = OrderedJson::object();
  json["provider"] = p.provider;
  json["modelId"] = p.model_id;
  json["receivedBytes"] = p.received_bytes;
  json["totalBytes"] = p.total_bytes;
  json["percent"] = p.percent ? OrderedJson(*p.percent) : OrderedJson(nullptr);
  json["phase"] = p.phase;
  json["error"] = p.error ? OrderedJson(*p.error) : OrderedJson(nullptr);
  return json;
}

void emit_download_progress(const DownloadServices& services, const DownloadProgress& progress) {
  if (services.emit) services.emit(kDownloadProgressEvent, download_progress_json(progress));
}

}  // namespace kavro::models
