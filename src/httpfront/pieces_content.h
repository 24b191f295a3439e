// An answer body sent from the pieces it lives in (shared, read-only text), without joining them
// into one string first: the connection writes large pieces straight from their memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Response;
}

namespace tavrolin::httpfront {

// Sets res's body to the pieces in order, with their total length; owner keeps the memory they
// point into alive until the answer is written.
void SetPiecesContent(httplib::Response& res, std::vector<std::string_view> pieces,
                      std::shared_ptr<const void> owner, const std::string& content_type);

}  // namespace tavrolin::httpfront
