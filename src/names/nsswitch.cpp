#include "names/nsswitch.h"

#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/fileutil.h"

namespace tavrolin::names {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

struct Token {
  size_t begin, end;  // offsets into the whole text
};

// The hosts line of the text: its service tokens (between "hosts:" and a comment or the line
// end), in order. nullopt when there is no such line.
struct HostsLine {
  size_t colon_end;  // just after "hosts:"
  std::vector<Token> tokens;
};

std::optional<HostsLine> FindHostsLine(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    size_t i = pos;
    while (i < eol && Blank(text[i])) ++i;
    std::string_view rest = text.substr(i, eol - i);
    if (rest.starts_with("hosts")) {
      size_t j = i + 5;
      while (j < eol && Blank(text[j])) ++j;
      if (j < eol && text[j] == ':') {
        HostsLine line{j + 1, {}};
        size_t k = j + 1;
        while (k < eol && text[k] != '#') {
          if (Blank(text[k])) {
            ++k;
            continue;
          }
          size_t start = k;
          if (text[k] == '[') {  // an action may hold blanks: "[ NOTFOUND = return ]"
            size_t close = text.find(']', k);
            k = close == std::string_view::npos || close > eol ? eol : close + 1;
          } else {
            while (k < eol && !Blank(text[k]) && text[k] != '#' && text[k] != '[') ++k;
          }
          line.tokens.push_back({start, k});
        }
        return line;
      }
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

std::string_view Word(std::string_view text, const Token& t) {
  return text.substr(t.begin, t.end - t.begin);
}

std::optional<size_t> FindWord(std::string_view text, const HostsLine& line, std::string_view word) {
  for (size_t i = 0; i < line.tokens.size(); ++i) {
    if (Word(text, line.tokens[i]) == word) return i;
  }
  return std::nullopt;
}

}  // namespace

bool HostsLineHasModule(std::string_view text) {
  auto line = FindHostsLine(text);
  return line && FindWord(text, *line, kNssWord).has_value();
}

std::string AddToHostsLine(std::string_view text) {
  std::string out(text);
  auto line = FindHostsLine(text);
  if (!line || FindWord(text, *line, kNssWord)) return out;
  const std::string word = kNssWord;
  // Right after "files", ahead of its actions: a "[NOTFOUND=return]" then applies after the mesh
  // names too, as the administrator meant it for the local ones.
  if (auto files = FindWord(text, *line, "files")) {
    out.insert(line->tokens[*files].end, " " + word);
  } else if (auto dns = FindWord(text, *line, "dns")) {
    out.insert(line->tokens[*dns].begin, word + " ");
  } else if (!line->tokens.empty()) {
    out.insert(line->tokens.back().end, " " + word);
  } else {
    out.insert(line->colon_end, " " + word);
  }
  return out;
}

std::string RemoveFromHostsLine(std::string_view text) {
  std::string out(text);
  auto line = FindHostsLine(text);
  if (!line) return out;
  auto at = FindWord(text, *line, kNssWord);
  if (!at) return out;
  const Token& t = line->tokens[*at];
  // The blank the insertion added: before the word, or after it when it leads the line.
  if (*at == 0 && t.end < text.size() && Blank(text[t.end]) && line->tokens.size() > 1) {
    out.erase(t.begin, t.end - t.begin + 1);
  } else if (t.begin > line->colon_end && Blank(text[t.begin - 1])) {
    out.erase(t.begin - 1, t.end - t.begin + 1);
  } else {
    out.erase(t.begin, t.end - t.begin);
  }
  return out;
}

Result<bool> EditNsswitch(bool add, const std::string& path) {
  auto text = fileutil::ReadFile(path);
  if (!text) return text.error();
  std::string edited = add ? AddToHostsLine(*text) : RemoveFromHostsLine(*text);
  if (edited == *text) return false;
  // Keep the file's mode; write the target of a symlink, and in place where a rename cannot
  // replace it (a bind mount).
  char real[PATH_MAX];
  std::string target = ::realpath(path.c_str(), real) ? std::string(real) : path;
  struct stat st {};
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  Status s = fileutil::WriteFileAtomic(target, edited, mode);
  if (!s) s = fileutil::WriteFile(target, edited, mode);
  if (!s) return s.error();
  return true;
}

}  // namespace tavrolin::names
