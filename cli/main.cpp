// vantrel: build, search, inspect, check and maintain Vantrel index files
// from the shell. The settings of an existing index (dimensions, metric,
// precision, max_connections) are read from its file.
#include <CLI/CLI.hpp>

#include "commands.hpp"

int main(int argc, char** argv) {
  using namespace vantrel::cli;
  CLI::App app{"Builds, searches, inspects and checks Vantrel vector indexes.\n"
               "Exit status: 0 on success, 1 on a failure, 2 on a usage error."};
  app.name("vantrel");
  app.require_subcommand(1);

  BuildArguments build_arguments;
  std::string metric, precision;
  std::uint16_t max_connections = 16;
  unsigned threads = 0;
  std::string ids_file;
  auto* build_command = app.add_subcommand(
      "build", "Adds the vectors of a file to an index, creating it if absent, and flushes");
  build_command->add_option("INDEX", build_arguments.index, "The index file")->required();
  build_command
      ->add_option("--input", build_arguments.input,
                   "Vectors: .npy (2-D float32, float64 or float16), .fvecs, .fbin, or an IDX file; gzipped or not")
      ->required();
  auto* ids_option = build_command->add_option(
      "--ids", ids_file, "Their ids: a .npy array of integers or a text file with one id a line (default: the next "
                         "free ids)");
  auto* metric_option = build_command
                            ->add_option("--metric", metric, "euclidean or cosine (new index; default euclidean)")
                            ->check(CLI::IsMember({"euclidean", "cosine"}));
  auto* precision_option =
      build_command->add_option("--precision", precision, "full or half (new index; default full)")
          ->check(CLI::IsMember({"full", "half"}));
  auto* connections_option = build_command
                                 ->add_option("--max-connections", max_connections,
                                              "Neighbours per node, 2 to 32767 (new index; default 16)")
                                 ->check(CLI::Range(2, 32767));
  build_command
      ->add_option("--ef-construction", build_arguments.ef_construction, "Beam width while linking (default 200)")
      ->check(CLI::PositiveNumber);
  auto* threads_option =
      build_command->add_option("--threads", threads, "Threads that link (default: every processor available)")
          ->check(CLI::PositiveNumber);

  SearchArguments search_arguments;
  std::uint64_t ef = 0;
  std::string allowed, excluded;
  auto* search_command =
      app.add_subcommand("search", "Finds the k nearest vectors of each query; prints query, rank, id and distance");
  search_command->add_option("INDEX", search_arguments.index, "The index file")->required();
  search_command->add_option("--query", search_arguments.query, "Queries, in any format build reads")->required();
  search_command->add_option("-k", search_arguments.k, "Results per query (default 10)")->check(CLI::PositiveNumber);
  auto* ef_option =
      search_command->add_option("--ef", ef, "Beam width of the search (default 50)")->check(CLI::PositiveNumber);
  auto* allowed_option =
      search_command->add_option("--allowed", allowed, "Only these ids may be returned (.npy integers or text)");
  auto* excluded_option =
      search_command->add_option("--excluded", excluded, "These ids are never returned (.npy integers or text)");
  search_command
      ->add_option("--format", search_arguments.format,
                   "tsv: a header, then query (from 0), rank (from 1), id, distance rows; json: one object a query")
      ->check(CLI::IsMember({"tsv", "json"}));

  std::string info_index;
  bool info_json = false;
  auto* info_command = app.add_subcommand("info", "Prints an index's settings, counts and file state");
  info_command->add_option("INDEX", info_index, "The index file")->required();
  info_command->add_flag("--json", info_json, "One JSON object");

  std::string check_index;
  auto* check_command = app.add_subcommand(
      "check", "Checks an index file's integrity (read-only, safe beside a writer); exit 1 lists the problems");
  check_command->add_option("INDEX", check_index, "The index file")->required();

  std::string delete_index;
  std::vector<std::uint64_t> delete_list;
  auto* delete_command = app.add_subcommand("delete", "Deletes vectors by id and flushes");
  delete_command->add_option("INDEX", delete_index, "The index file")->required();
  delete_command->add_option("ID", delete_list, "Ids to delete")->required();

  std::string compact_index;
  auto* compact_command =
      app.add_subcommand("compact", "Rewrites an index without its deleted vectors, in place of the old file");
  compact_command->add_option("INDEX", compact_index, "The index file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }

  if (build_command->parsed()) {
    if (ids_option->count() > 0) build_arguments.ids = ids_file;
    if (metric_option->count() > 0) build_arguments.metric = metric;
    if (precision_option->count() > 0) build_arguments.precision = precision;
    if (connections_option->count() > 0) build_arguments.max_connections = max_connections;
    if (threads_option->count() > 0) build_arguments.threads = threads;
    return build(build_arguments);
  }
  if (search_command->parsed()) {
    if (ef_option->count() > 0) search_arguments.ef = ef;
    if (allowed_option->count() > 0) search_arguments.allowed = allowed;
    if (excluded_option->count() > 0) search_arguments.excluded = excluded;
    return search(search_arguments);
  }
  if (info_command->parsed()) return info(info_index, info_json);
  if (check_command->parsed()) return check(check_index);
  if (delete_command->parsed()) return delete_ids(delete_index, delete_list);
  if (compact_command->parsed()) return compact(compact_index);
  return 2;
}
