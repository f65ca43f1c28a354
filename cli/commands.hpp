// The subcommands of the `vantrel` command, each over the core library. Each
// returns the process's exit status: 0 on success, 1 on a failure (its
// message on stderr, and nothing on stdout). The library's messages reach the
// user as they are, except that advice meant for programs calling the
// library is put in the command's terms. Usage errors (status 2) are the
// argument parser's. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cli {

struct BuildArguments {
  std::string index;
  std::string input;
  bool append = false;  // an existing index is refused without it
  bool upsert = false;  // ids in use get the new vectors, the others are added; needs ids
  std::optional<std::string> ids;
  std::optional<std::string> metric;     // euclidean, cosine or inner; the file's for an existing index
  std::optional<std::string> precision;  // full, half or quantized; likewise
  std::optional<std::uint16_t> max_connections;
  std::uint64_t ef_construction = 200;
  std::optional<unsigned> threads;
  double lock_wait = 0;  // seconds a writer waits for another writer's lock
};
int build(const BuildArguments& arguments);

struct SearchArguments {
  std::string index;
  std::string query;
  std::size_t k = 10;
  std::optional<std::uint64_t> ef;
  std::optional<std::string> allowed;
  std::optional<std::string> excluded;
  std::string format = "tsv";  // tsv, json (one document) or jsonl (a line a query)
};
int search(const SearchArguments& arguments);

int info(const std::string& index, bool json);
int check(const std::string& index);
// `lock_wait`: the seconds a writer waits for another writer's lock.
int delete_ids(const std::string& index, const std::vector<std::uint64_t>& ids, double lock_wait = 0);
int compact(const std::string& index, double lock_wait = 0);

}  // namespace vantrel::cli
