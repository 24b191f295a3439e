// A server database that counts what goes through it: transactions begun and statements that
// write (INSERT, UPDATE, DELETE), so that tests can tell how much work a request cost.
#pragma once

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "server/db.h"

namespace tavrolin::testing {

class CountingDb final : public server::Db {
 public:
  explicit CountingDb(std::unique_ptr<server::Db> inner) : inner_(std::move(inner)) {}
  std::string Kind() const override { return inner_->Kind(); }

  int transactions() const { return transactions_; }
  int writes() const { return writes_; }
  void Reset() {
    transactions_ = 0;
    writes_ = 0;
  }

 protected:
  Status Attempt(const std::function<Status(server::Tx&)>& fn, server::Commit commit) override {
    ++transactions_;
    return inner_->Transact(
        [&](server::Tx& tx) {
          Counted counted(tx, writes_);
          return fn(counted);
        },
        commit);
  }

 private:
  class Counted final : public server::Tx {
   public:
    Counted(server::Tx& tx, std::atomic<int>& writes) : tx_(tx), writes_(writes) {}
    server::Rows Query(const std::string& sql, const std::vector<server::Param>& params) override {
      std::string verb;
      for (char c : sql) {
        if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
          if (!verb.empty()) break;
          continue;
        }
        verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE") ++writes_;
      return tx_.Query(sql, params);
    }
    void Lock(int64_t key) override { tx_.Lock(key); }

   private:
    server::Tx& tx_;
    std::atomic<int>& writes_;
  };

  std::unique_ptr<server::Db> inner_;
  std::atomic<int> transactions_{0}, writes_{0};
};

}  // namespace tavrolin::testing
