// vantrel: build, search, inspect, check and maintain Vantrel index files
// from the shell. The settings of an existing index (dimensions, metric,
// precision, max_connections) are read from its file.
#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

#include "commands.hpp"
#include "input_files.hpp"

namespace {

// The words the check before parsing accepts as the first argument. A subcommand added with
// add_subcommand but left out here is turned away as unknown before the parser sees it, so the two
// must change together, along with the list of names in that check's message.
constexpr std::array<std::string_view, 6> kCommands = {"build", "search", "info", "check", "delete", "compact"};

// A whole number in plain decimal from `least` to `most`: no sign, no
// hexadecimal, nothing that wraps or saturates on the way to the option's type.
CLI::Validator whole_number(std::uint64_t least, std::uint64_t most) {
  // The lambda copies both bounds because the validator outlives this call: it runs later, while
  // the command line is parsed. An empty result accepts the text; anything else is the error shown
  // to the user.
  return CLI::Validator(
      [least, most](const std::string& text) -> std::string {
        const auto value = vantrel::cli::parse_whole_number(text);
        // Separates a number too big for 64 bits from text that is no number, since
        // parse_whole_number gives nullopt for both. With bounds 2 and 32767, "-3" and the empty
        // text are not whole numbers, "1" is too small, "70000" is too large, and
        // "99999999999999999999" has no value but is all digits, so it too ends as too large.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!value && !digits) {
          return "'" + text + "' is not a whole number from " + std::to_string(least) + " to " + std::to_string(most);
        }
        if (value && *value < least) return text + " is too small: give at least " + std::to_string(least);
        // A missing value can only mean overflow by now, as text with other characters has already
        // returned. Testing it first also keeps the comparison from reading an empty optional.
        if (!value || *value > most) return text + " is too large: give at most " + std::to_string(most);
        return {};
      },
      "", "");
}

// Leaves both the range and the wording to the id parser in input_files, so an id typed on the
// command line is held to the same limit as parse_id sets.
CLI::Validator id_number() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        return vantrel::cli::parse_id(text) ? std::string() : vantrel::cli::not_an_id(text);
      },
      "", "");
}

}  // namespace

// Declares the subcommands with their options bound to local variables, checks the first word,
// parses, then hands the filled arguments to the one command that was named and returns its
// status. The variables have to outlive the parse, as the parser writes through references to
// them. Usage errors return 2 before any command runs.
int main(int argc, char** argv) {
  using namespace vantrel::cli;
  CLI::App app{"Builds, searches, inspects and checks Vantrel vector indexes.\n"
               "Exit status: 0 on success, 1 on a failure, 2 on a usage error."};
  app.name("vantrel");
  // Exactly one subcommand is needed, so a bare `vantrel`, which passes the first-word check below
  // for want of a word, is a usage error here.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vantrel ") + VANTREL_VERSION);

  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  BuildArguments build_arguments;
  // These stand apart from build_arguments because its fields are optional: the parser fills plain
  // variables, and only options really given are copied over after parsing. The initial values
  // here, such as 16 and 0, therefore never reach build by themselves.
  std::string metric, precision;
  std::uint16_t max_connections = 16;
  unsigned threads = 0;
  std::string ids_file;
  auto* build_command = app.add_subcommand(
      "build",
      "Adds the vectors of a file to a new index and flushes; --append adds them to an existing one. An empty "
      "file counts as no index: build makes the index in it. A build that fails or is interrupted (Ctrl-C) "
      "removes the index it began (an empty file is left empty); with --append the index stays as it was at its "
      "last flush");
  build_command->add_option("INDEX", build_arguments.index, "The index file")->required();
  build_command
      ->add_option("--input", build_arguments.input,
                   "Vectors: .npy (2-D or more, float or integer), .fvecs, .fbin, or an IDX file; gzipped or not; "
                   "- for standard input")
      ->required();
  build_command->add_flag("--append", build_arguments.append,
                          "Add to the index already at INDEX (without it, build refuses an existing file)");
  build_command->add_flag("--upsert", build_arguments.upsert,
                          "Store the vectors under the ids of --ids: ids the index at INDEX holds get the new vectors "
                          "(the old ones count as deleted until a compaction), the others are added; writes to an "
                          "existing index without --append");
  auto* ids_option = build_command->add_option(
      "--ids", ids_file, "Their ids: a .npy array of integers or a text file with one id a line (default: the next "
                         "free ids)");
  auto* metric_option = build_command
                            ->add_option("--metric", metric,
                                         "euclidean, cosine or inner (1 - the inner product, vectors as given) (new "
                                         "index; default euclidean)")
                            ->check(CLI::IsMember({"euclidean", "cosine", "inner"}));
  auto* precision_option =
      build_command
          ->add_option("--precision", precision,
                       "full (float32), half (float16) or quantized (float32 and an 8-bit code per vector: searches "
                       "walk the codes and re-rank their answers exactly) (new index; default full)")
          ->check(CLI::IsMember({"full", "half", "quantized"}));
  auto* connections_option = build_command
                                 ->add_option("--max-connections", max_connections,
                                              "Neighbours per node, 2 to 32767 (new index; default 16)")
                                 ->check(whole_number(2, 32767));
  // Bound straight to the struct, unlike the options kept in locals: its default of 200 is used as
  // it stands, so build has no need to know whether the option was given.
  build_command
      ->add_option("--ef-construction", build_arguments.ef_construction, "Beam width while linking (default 200)")
      ->check(whole_number(1, kMost));
  auto* threads_option =
      build_command->add_option("--threads", threads, "Threads that link (default: every processor available)")
          ->check(whole_number(1, 65536));

  // A writer's wait for another writer's lock, as flock(1) -w takes it.
  const auto add_lock_wait = [](CLI::App* command, double& seconds) {
    command
        ->add_option("--lock-wait", seconds,
                     "Seconds to wait while another program writes the index, then fail (default 0: fail at once)")
        ->check(CLI::Range(0.0, 31536000.0));
  };
  add_lock_wait(build_command, build_arguments.lock_wait);

  SearchArguments search_arguments;
  std::uint64_t ef = 0;
  std::string allowed, excluded;
  auto* search_command =
      app.add_subcommand("search", "Finds the k nearest vectors of each query; prints query, rank, id and distance");
  search_command->add_option("INDEX", search_arguments.index, "The index file")->required();
  search_command
      ->add_option("--query", search_arguments.query, "Queries, in any format build reads; - for standard input")
      ->required();
  search_command->add_option("-k", search_arguments.k, "Results per query (default 10)")->check(whole_number(1, kMost));
  auto* ef_option = search_command
                        ->add_option("--ef", ef,
                                     "Beam width of this search: wider finds more true neighbours and takes longer "
                                     "(default: the index's, 50)")
                        ->check(whole_number(1, kMost));
  auto* allowed_option =
      search_command->add_option("--allowed", allowed, "Only these ids may be returned (.npy integers or text)");
  auto* excluded_option =
      search_command->add_option("--excluded", excluded, "These ids are never returned (.npy integers or text)");
  search_command
      ->add_option("--format", search_arguments.format,
                   "tsv: a header, then query (from 0), rank (from 1), id, distance rows; json: one JSON array, an "
                   "object a query; jsonl: one JSON object a line, a line a query")
      ->check(CLI::IsMember({"tsv", "json", "jsonl"}));

  std::string info_index;
  bool info_json = false;
  auto* info_command = app.add_subcommand(
      "info", "Prints an index's settings, counts and file state; a file that is no index (an empty file is none) "
              "or is damaged is said to be so, as check says it");
  info_command->add_option("INDEX", info_index, "The index file")->required();
  info_command->add_flag("--json", info_json, "One JSON object");

  std::string check_index;
  auto* check_command = app.add_subcommand(
      "check",
      "Checks an index file's integrity (read-only, safe beside a writer); exit 1 lists the problems, or says, as "
      "info does, that the file is no index (an empty file is none) or where it is damaged");
  check_command->add_option("INDEX", check_index, "The index file")->required();

  std::string delete_index;
  std::vector<std::uint64_t> delete_list;
  auto* delete_command = app.add_subcommand("delete", "Deletes vectors by id and flushes");
  delete_command->add_option("INDEX", delete_index, "The index file")->required();
  // Takes one or more ids, each put through id_number, so a single bad one stops the command
  // before anything is deleted.
  delete_command->add_option("ID", delete_list, "Ids to delete")->required()->check(id_number());
  double delete_lock_wait = 0;
  add_lock_wait(delete_command, delete_lock_wait);

  std::string compact_index;
  auto* compact_command =
      app.add_subcommand("compact", "Rewrites an index without its deleted vectors, in place of the old file");
  compact_command->add_option("INDEX", compact_index, "The index file")->required();
  double compact_lock_wait = 0;
  add_lock_wait(compact_command, compact_lock_wait);

  // The command's name comes first; a word there that names none is named
  // back, rather than reported as a missing subcommand.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string_view word = argv[1];
    bool known = false;
    for (const std::string_view command : kCommands) known = known || word == command;
    if (!known) {
      std::fprintf(stderr,
                   "error: unknown command '%s'\nhelp: the commands are build, search, info, check, delete and "
                   "compact; vantrel --help describes them\n",
                   argv[1]);
      return 2;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    // Requests for help or the version also arrive as exceptions, with status 0 once printed. The
    // parser has various codes for real errors; all become 2, which keeps them apart from the 1 of
    // a failed command.
    return status == 0 ? 0 : 2;
  }

  if (build_command->parsed()) {
    // Tests whether --ids was given, not what it holds, so this catches only its absence.
    if (build_arguments.upsert && ids_option->count() == 0) {
      std::fprintf(stderr,
                   "error: --upsert needs --ids FILE: the ids say which vectors of the index to replace\nhelp: pass "
                   "--ids with one id per vector of --input, or leave --upsert out to add the vectors under new "
                   "ids\n");
      return 2;
    }
    if (ids_option->count() > 0) build_arguments.ids = ids_file;
    if (metric_option->count() > 0) build_arguments.metric = metric;
    if (precision_option->count() > 0) build_arguments.precision = precision;
    // Without the option the field stays empty, not 16, so build can tell a requested value from a
    // default when the index already exists and has its own setting.
    if (connections_option->count() > 0) build_arguments.max_connections = max_connections;
    if (threads_option->count() > 0) build_arguments.threads = threads;
    return build(build_arguments);
  }
  if (search_command->parsed()) {
    // As for build, an absent --ef, --allowed or --excluded stays nullopt; the 0 that `ef` starts
    // with is never passed on as a beam width.
    if (ef_option->count() > 0) search_arguments.ef = ef;
    if (allowed_option->count() > 0) search_arguments.allowed = allowed;
    if (excluded_option->count() > 0) search_arguments.excluded = excluded;
    return search(search_arguments);
  }
  if (info_command->parsed()) return info(info_index, info_json);
  if (check_command->parsed()) return check(check_index);
  if (delete_command->parsed()) return delete_ids(delete_index, delete_list, delete_lock_wait);
  if (compact_command->parsed()) return compact(compact_index, compact_lock_wait);
  // Not expected to be reached: parsing succeeds only with a subcommand, and each one returns
  // above. A new subcommand needs its own branch, or it would end here with the status of a usage
  // error and no message.
  return 2;
}
