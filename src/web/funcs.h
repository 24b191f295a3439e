// The functions the page templates call, as Mustache lambdas: {{#timeago}}{{Updated}}{{/timeago}}.
// Each one sees its section's text as rendered (so already escaped), works on the plain text and
// escapes its own result again, so a value from the LAN can never become markup.
#pragma once

#include <functional>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace tavrolin::web {

namespace mustache = kainjow::mustache;

// Capitalises the first letter of every word, leaving the rest as it is.
std::string Title(const std::string& text);
// Shortens text longer than width to width characters, the last three being "...".
std::string Abbrev(int width, const std::string& text);
// The five characters the renderer escapes, escaped the same way, and back.
std::string HTMLEscape(const std::string& text);
std::string HTMLUnescape(const std::string& text);
// Escapes text for a URL query component.
std::string QueryEscape(const std::string& text);
// True when role occurs anywhere in roles.
bool HasRole(const std::string& roles, const std::string& role);
// Standard Base64 with padding, and back (nullopt for text that is not Base64).
std::string Base64Encode(const std::string& bytes);
std::optional<std::string> Base64Decode(const std::string& text);

// The arguments of a section written as "a|b|rest": the raw section text cut at the first
// max_parts - 1 bars (the last part keeps any further bars). Cut before rendering, so a value
// that holds a bar never shifts the arguments.
std::vector<std::string> SplitArgs(const std::string& raw, size_t max_parts);

// Adds the function lambdas to a view object. include reads only files compiled into the
// program, through read_asset.
//
// Functions of several arguments take them separated by "|":
//   {{#datef}}%d.%m.%Y %H:%M|{{Updated}}{{/datef}}    layout (strftime; empty: the date form)
//   {{#hasrole}}{{Roles}}|admin{{/hasrole}}            "true" or "false"
//   {{#inslice}}{{Proto}}|Protocols{{/inslice}}        the second argument names a list
//   {{#recent}}{{Updated}}{{/recent}}                  "true" or "false"
// A truth-valued function given one argument more renders that last part only when true:
//   {{#recent}}{{Updated}}|<span class="badge">new</span>{{/recent}}
void AddTemplateFuncs(mustache::data& view, std::function<timefmt::Time()> now,
                      std::function<bool(const std::string&, std::string&)> read_asset);

}  // namespace tavrolin::web
