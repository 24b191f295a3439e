// The configuration server's answers to a login and to a download, as the agent decodes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/timefmt.h"
#include "daemon/server_api.h"

using nlohmann::json;
using namespace tavrolin::daemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const json request = {{"AuthToken", "token"}, {"Error", ""}, {"GUID", "guid"}, {"Username", "u"}};
  if (auto a = DecodeDownloadAnswer(request, body); a.ok() && a->error.empty()) {
    // What the agent goes on to read from every peer must be there.
    for (const auto& p : a->peers) {
      if (auto text = p.last_handshake_text()) (void)tavrolin::timefmt::ParseDefault(*text);
    }
  }
  for (bool auth_only : {false, true}) {
    auto login = DecodeLoginAnswer(body, auth_only);
    if (!login.ok()) continue;
    // The agent reads these members without further checks once the answer passed.
    if (!login->at("Error").is_string()) std::abort();
    if (!auth_only && login->at("Error").get<std::string>().empty() &&
        (!login->at("Username").is_string() || !login->at("AuthToken").is_string()))
      std::abort();
  }
  (void)tavrolin::timefmt::ParseDefault(body);
  return 0;
}
