#include "server/admin.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "server/hub_filter.h"
#include "server/timetext.h"

namespace tavrolin::server {
namespace {

constexpr int64_t kAliveNanos = 240LL * 1000000000;  // a hub handshake this recent: online

struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opts;  // --name value, or --flag ""
};

Args ParseArgs(const std::vector<std::string>& in, size_t from) {
  Args a;
  for (size_t i = from; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      auto eq = s.find('=');
      if (eq != std::string::npos) {
        a.opts[s.substr(2, eq - 2)] = s.substr(eq + 1);
      } else if (s == "--password-stdin") {
        a.opts["password-stdin"] = "";
      } else if (i + 1 < in.size()) {
        a.opts[s.substr(2)] = in[++i];
      } else {
        a.opts[s.substr(2)] = "";
      }
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

std::string Opt(const Args& a, const std::string& k, const std::string& def = "") {
  auto it = a.opts.find(k);
  return it == a.opts.end() ? def : it->second;
}

int Fail(std::ostream& err, const Error& e) {
  err << "error: " << e.message() << "\n";
  return 1;
}

Result<Node> NodeArg(Store& store, const std::string& ref) {
  auto n = store.FindNode(ref);
  if (!n.ok()) return n.error();
  if (!*n) return Errorf("no node %q", ref);
  return **n;
}

Result<std::string> NewPassword(const Args& a, const PasswordReader& read) {
  if (a.opts.contains("password-stdin")) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  auto p1 = read("Password: ");
  if (!p1.ok()) return p1;
  auto p2 = read("Repeat password: ");
  if (!p2.ok()) return p2;
  if (*p1 != *p2) return Error("the passwords differ");
  return p1;
}

// What every command step gets besides its arguments.
struct AdminCall {
  Store& store;
  const NodeQuotas& quotas;
  std::ostream& out;
  std::ostream& err;
  const PasswordReader& read_password;
};

}  // namespace

const char* UsageText() {
  return "usage: tavrolin-server [--config FILE] [--debug] COMMAND\n"
         "  init [--listen HOST:PORT] [--database URL] [--network CIDR] [--hub-endpoint HOST:PORT]\n"
         "       [--hub-port N] [--hub-interface NAME] [--tls-cert FILE --tls-key FILE] [--domain NAME]\n"
         "       [--metrics [HOST:]PORT] "
         "[--force]\n"
         "  serve\n"
         "  account add NAME [--plan PLAN] | account list | account quota ACCOUNT N|unlimited|plan\n"
         "  user add ACCOUNT USERNAME [--role User|Tech|Admin] [--password-stdin] | user passwd USERNAME | "
         "user list\n"
         "  node list [--account ACCOUNT] | node relay NODE on|off | node remove NODE\n"
         "  token list | token revoke TOKEN-ID | token revoke --user USERNAME\n";
}

std::string Ago(int64_t nanos, int64_t now) {
  if (nanos <= 0) return "never";
  int64_t s = (now - nanos) / 1000000000;
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + "s ago";
  if (s < 7200) return std::to_string(s / 60) + "m ago";
  if (s < 172800) return std::to_string(s / 3600) + "h ago";
  return std::to_string(s / 86400) + "d ago";
}

Result<std::string> ReadPasswordFromTerminal(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  termios old{};
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::cerr << "\n";
  }
  if (!got) return Error("no password given");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

int AccountAdd(const AdminCall& c, const Args& a) {
  auto acct = c.store.CreateAccount(a.pos[0], Opt(a, "plan", "personal"));
  if (!acct.ok()) return Fail(c.err, acct.error());
  c.out << "account " << acct->name << " created (ID " << acct->id << ", plan " << acct->plan << ")\n";
  return 0;
}

// "12", "unlimited", or "1000 (plan)" when the account has no quota of its own.
std::string QuotaText(const Account& acct, const NodeQuotas& quotas) {
  const int64_t q = quotas.For(acct.plan, acct.node_quota);
  std::string text = q > 0 ? std::to_string(q) : "unlimited";
  return acct.node_quota == kQuotaFromPlan ? text + " (plan)" : text;
}

int AccountList(const AdminCall& c, const Args& a) {
  auto list = c.store.ListAccounts();
  if (!list.ok()) return Fail(c.err, list.error());
  c.out << Sprintf("%-18s %-24s %-12s %-6s %s\n", "ID", "NAME", "PLAN", "NODES", "QUOTA");
  for (const auto& acct : *list) {
    c.out << Sprintf("%-18s %-24s %-12s %-6d %s\n", acct.id, acct.name, acct.plan, acct.nodes,
                     QuotaText(acct, c.quotas));
  }
  return 0;
}

int AccountQuota(const AdminCall& c, const Args& a) {
  const std::string& value = a.pos[1];
  int64_t quota = 0;
  if (value == "unlimited") {
    quota = kQuotaUnlimited;
  } else if (value == "plan") {
    quota = kQuotaFromPlan;
  } else if (!value.empty() && value.size() <= 9 &&
             value.find_first_not_of("0123456789") == std::string::npos) {
    quota = std::stoll(value);
  }
  if (quota == 0)
    return Fail(c.err, Errorf("node quota %q: want a number of at least 1, unlimited or plan", value));
  if (Status st = c.store.SetAccountQuota(a.pos[0], quota); !st.ok()) return Fail(c.err, st.error());
  auto acct = c.store.FindAccount(a.pos[0]);
  if (!acct.ok()) return Fail(c.err, acct.error());
  if (!*acct) return Fail(c.err, Errorf("no account %q", a.pos[0]));
  c.out << "account " << (*acct)->name << ": node quota " << QuotaText(**acct, c.quotas) << ", "
        << (*acct)->nodes << " node(s) registered\n";
  return 0;
}

int UserAdd(const AdminCall& c, const Args& a) {
  auto pw = NewPassword(a, c.read_password);
  if (!pw.ok()) return Fail(c.err, pw.error());
  auto u = c.store.CreateUser(a.pos[0], a.pos[1], Opt(a, "role", "Admin"), *pw);
  if (!u.ok()) return Fail(c.err, u.error());
  c.out << "user " << u->username << " created (role " << u->role << ")\n";
  return 0;
}

int UserPasswd(const AdminCall& c, const Args& a) {
  auto pw = NewPassword(a, c.read_password);
  if (!pw.ok()) return Fail(c.err, pw.error());
  Status st = c.store.SetPassword(a.pos[0], *pw);
  if (!st.ok()) return Fail(c.err, st.error());
  c.out << "password of " << a.pos[0] << " changed\n";
  return 0;
}

int UserList(const AdminCall& c, const Args& a) {
  auto list = c.store.ListUsers();
  auto accts = c.store.ListAccounts();
  if (!list.ok()) return Fail(c.err, list.error());
  if (!accts.ok()) return Fail(c.err, accts.error());
  std::map<std::string, std::string> names;
  for (const auto& acct : *accts) names[acct.id] = acct.name;
  c.out << Sprintf("%-24s %-6s %s\n", "USERNAME", "ROLE", "ACCOUNT");
  for (const auto& u : *list) c.out << Sprintf("%-24s %-6s %s\n", u.username, u.role, names[u.account_id]);
  return 0;
}

int NodeList(const AdminCall& c, const Args& a) {
  std::string account_id;
  if (!Opt(a, "account").empty()) {
    auto acct = c.store.FindAccount(Opt(a, "account"));
    if (!acct.ok()) return Fail(c.err, acct.error());
    if (!*acct) return Fail(c.err, Errorf("no account %q", Opt(a, "account")));
    account_id = (*acct)->id;
  }
  auto list = c.store.ListNodes(account_id);
  if (!list.ok()) return Fail(c.err, list.error());
  int64_t now = NowNanos();
  c.out << Sprintf("%-16s %-20s %-15s %-21s %-5s %-8s %-10s %s\n", "ID", "NAME", "SECURE IP",
                   "PUBLIC ENDPOINT", "RELAY", "STATE", "HUB HS", "LAST SEEN");
  for (const auto& n : *list) {
    bool online = n.hub_handshake > 0 && now - n.hub_handshake <= kAliveNanos;
    c.out << Sprintf("%-16s %-20s %-15s %-21s %-5s %-8s %-10s %s\n", n.id, n.name, n.secure_ip,
                     n.public_endpoint, n.relay ? "yes" : "no", online ? "online" : "offline",
                     Ago(n.hub_handshake, now), Ago(n.last_seen, now));
  }
  return 0;
}

int NodeRelay(const AdminCall& c, const Args& a) {
  bool on = a.pos[1] == "on";
  if (!on && a.pos[1] != "off") return Fail(c.err, Error("want on or off"));
  auto n = NodeArg(c.store, a.pos[0]);
  if (!n.ok()) return Fail(c.err, n.error());
  Status st = c.store.SetRelay(n->id, on);
  if (!st.ok()) return Fail(c.err, st.error());
  c.out << "node " << n->name << (on ? " is now a relay host\n" : " is no longer a relay host\n");
  return 0;
}

int NodeRemove(const AdminCall& c, const Args& a) {
  auto n = NodeArg(c.store, a.pos[0]);
  if (!n.ok()) return Fail(c.err, n.error());
  Status st = c.store.RemoveNode(n->id);
  if (!st.ok()) return Fail(c.err, st.error());
  // A hub on this host stops forwarding for the node now, not at its next refresh; without a hub
  // here there is nothing to change.
  (void)ForgetHubNode({n->secure_ip, n->account_id});
  c.out << "node " << n->name << " removed; it is logged out at its next download\n";
  return 0;
}

int TokenList(const AdminCall& c, const Args& a) {
  auto list = c.store.ListTokens();
  if (!list.ok()) return Fail(c.err, list.error());
  int64_t now = NowNanos();
  c.out << Sprintf("%-18s %-24s %-10s %-10s %s\n", "ID", "USERNAME", "CREATED", "LAST USED", "STATE");
  for (const auto& t : *list) {
    c.out << Sprintf("%-18s %-24s %-10s %-10s %s\n", t.id, t.username, Ago(t.created, now),
                     Ago(t.last_used, now), t.revoked ? "revoked" : "valid");
  }
  return 0;
}

int TokenRevoke(const AdminCall& c, const Args& a) {
  Result<int> n = 0;
  if (a.opts.contains("user")) {
    n = c.store.RevokeUserTokens(Opt(a, "user"));
  } else if (a.pos.size() == 1) {
    n = c.store.RevokeToken(a.pos[0]);
  } else {
    c.err << UsageText();
    return 2;
  }
  if (!n.ok()) return Fail(c.err, n.error());
  if (*n == 0) return Fail(c.err, Error("no valid token matched"));
  c.out << *n << " token(s) revoked\n";
  return 0;
}

// One row per command: the words, how many plain arguments it takes (-1: any) and its step.
struct AdminCommand {
  const char* noun;
  const char* verb;
  int arity;
  int (*run)(const AdminCall&, const Args&);
};

constexpr AdminCommand kCommands[] = {
    {"account", "add", 1, AccountAdd},     {"account", "list", -1, AccountList},
    {"account", "quota", 2, AccountQuota}, {"user", "add", 2, UserAdd},
    {"user", "passwd", 1, UserPasswd},     {"user", "list", -1, UserList},
    {"node", "list", -1, NodeList},        {"node", "relay", 2, NodeRelay},
    {"node", "remove", 1, NodeRemove},     {"token", "list", -1, TokenList},
    {"token", "revoke", -1, TokenRevoke},
};

}  // namespace

int RunAdmin(Store& store, const NodeQuotas& quotas, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, const PasswordReader& read_password) {
  if (args.size() >= 2) {
    const Args a = ParseArgs(args, 2);
    for (const AdminCommand& cmd : kCommands) {
      if (args[0] != cmd.noun || args[1] != cmd.verb) continue;
      if (cmd.arity >= 0 && a.pos.size() != static_cast<size_t>(cmd.arity)) continue;
      return cmd.run(AdminCall{store, quotas, out, err, read_password}, a);
    }
  }
  err << UsageText();
  return 2;
}

}  // namespace tavrolin::server
