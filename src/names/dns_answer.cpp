#include "names/dns_answer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrolin::names {
namespace {

constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeANY = 255, kClassIN = 1;
constexpr uint8_t kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4;
constexpr size_t kHeader = 12, kMaxAnswer = 512;

uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

struct Question {
  std::string name;  // dotted, without the root dot
  size_t end;        // offset after QTYPE and QCLASS
  uint16_t type, klass;
};

// The first question: uncompressed labels, as every resolver sends them.
std::optional<Question> ParseQuestion(std::string_view q) {
  Question out{};
  size_t at = kHeader;
  while (true) {
    if (at >= q.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(q[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > q.size() || out.name.size() + len + 1 > TAV_NAMES_MAX_NAME + 1)
      return std::nullopt;
    std::string_view label = q.substr(at, len);
    // A dot or a NUL inside a label would make another name out of the text form.
    if (label.find('.') != std::string_view::npos || label.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!out.name.empty()) out.name += '.';
    out.name += label;
    at += len;
  }
  if (at + 4 > q.size()) return std::nullopt;
  out.type = Get16(q, at);
  out.klass = Get16(q, at + 2);
  out.end = at + 4;
  return out;
}

void PutName(std::string& out, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
}

// 4.3.2.1.in-addr.arpa -> {1,2,3,4}
std::optional<std::vector<unsigned char>> ReverseAddress(const std::string& name) {
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!lower.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest(lower.data(), lower.size() - kSuffix.size());
  std::vector<unsigned char> octets;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    std::string_view part = rest.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int v = std::stoi(std::string(part));
    if (v > 255 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    octets.push_back(static_cast<unsigned char>(v));
    start = dot + 1;
  }
  if (octets.size() != 4) return std::nullopt;
  return std::vector<unsigned char>(octets.rbegin(), octets.rend());
}

}  // namespace

std::string AnswerQuery(std::string_view query, const tav_names_map& map) {
  if (query.size() < kHeader || (static_cast<uint8_t>(query[2]) & 0x80)) return "";
  const uint8_t opcode = (static_cast<uint8_t>(query[2]) >> 3) & 0x0f;
  const bool rd = static_cast<uint8_t>(query[2]) & 0x01;
  auto question = Get16(query, 4) == 1 ? ParseQuestion(query) : std::nullopt;

  std::string out;
  auto header = [&](uint8_t rcode, uint16_t qd, uint16_t an) {
    out.assign(query.substr(0, 2));
    // QR, the opcode, AA, RD echoed; RA off: there is no recursion here.
    out.push_back(static_cast<char>(0x80 | (opcode << 3) | 0x04 | (rd ? 1 : 0)));
    out.push_back(static_cast<char>(rcode));
    Put16(out, qd);
    Put16(out, an);
    Put16(out, 0);
    Put16(out, 0);
  };
  if (opcode != 0) {
    header(kNotImp, 0, 0);
    return out;
  }
  if (!question) {
    header(kFormErr, 0, 0);
    return out;
  }
  std::string_view qsection = query.substr(kHeader, question->end - kHeader);

  std::vector<tav_names_hit> hits(16);
  std::string answers;
  uint16_t count = 0;
  uint8_t rcode = kNxDomain;
  auto rr_header = [&](uint16_t type, uint16_t rdlength) {
    Put16(answers, 0xc00c);  // the question's name
    Put16(answers, type);
    Put16(answers, kClassIN);
    Put32(answers, kDnsTtl);
    Put16(answers, rdlength);
  };
  if (auto addr = ReverseAddress(question->name)) {
    tav_names_hit hit;
    if (tav_names_reverse(&map, addr->data(), &hit)) {
      rcode = kNoError;
      if (question->klass == kClassIN && (question->type == kTypePTR || question->type == kTypeANY)) {
        std::string rdata;
        PutName(rdata, std::string_view(hit.full, hit.full_len));
        rr_header(kTypePTR, static_cast<uint16_t>(rdata.size()));
        answers += rdata;
        ++count;
      }
    }
  } else if (size_t n = tav_names_lookup(&map, question->name.c_str(), hits.data(), hits.size()); n > 0) {
    rcode = kNoError;  // the name exists: other types get an empty answer
    if (question->klass == kClassIN && (question->type == kTypeA || question->type == kTypeANY)) {
      for (size_t i = 0; i < n && kHeader + qsection.size() + answers.size() + 16 <= kMaxAnswer; ++i) {
        rr_header(kTypeA, 4);
        answers.append(reinterpret_cast<const char*>(hits[i].addr), 4);
        ++count;
      }
    }
  }
  header(rcode, 1, count);
  out += qsection;
  out += answers;
  return out;
}

}  // namespace tavrolin::names
