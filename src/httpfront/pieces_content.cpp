#include "httpfront/pieces_content.h"

#include <httplib.h>

#include <algorithm>

namespace tavrolin::httpfront {

void SetPiecesContent(httplib::Response& res, std::vector<std::string_view> pieces,
                      std::shared_ptr<const void> owner, const std::string& content_type) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total == 0) {
    res.set_content("", content_type);
    return;
  }
  // httplib asks for the bytes from offset on (a range, or where the last call stopped).
  auto provide = [pieces = std::move(pieces), owner = std::move(owner)](size_t offset, size_t length,
                                                                        httplib::DataSink& sink) {
    for (std::string_view p : pieces) {
      if (length == 0) break;
      if (offset >= p.size()) {
        offset -= p.size();
        continue;
      }
      const std::string_view part = p.substr(offset, length);
      offset = 0;
      if (!sink.write(part.data(), part.size())) return false;
      length -= part.size();
    }
    return true;
  };
  res.set_content_provider(total, content_type, std::move(provide));
}

}  // namespace tavrolin::httpfront
