// cardtool: SD card images handled by the firmware's own storage code (its partition
// table and FAT16, on the image file or through the SD driver on the emulated SPI0 and
// SD card), so that what it shows and writes is what the board would show and write.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"

namespace {

// Exit status of a command line that cardtool cannot run.
constexpr int kUsageError = 2;

// CLI11's message on one line, as every failure of cardtool is reported.
int usage_error(const CLI::ParseError& e) {
  std::string what = e.what();
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!what.empty() && what.back() == ' ') what.pop_back();
  std::fprintf(stderr, "cardtool: %s (see cardtool --help)\n", what.c_str());
  return kUsageError;
}

// A size as parse_size reads it; anything else is a command line cardtool cannot run.
const CLI::Validator kSize(
    [](std::string& text) {
      uint64_t bytes = 0;
      return cardtool::parse_size(text, bytes)
                 ? std::string()
                 : "bad size " + text + ": bytes, or a number with K, M or G";
    },
    "SIZE");

}  // namespace

// CLI11 reports bad options by exception, caught below; anything else escaping is a
// programming error, for which terminating is right.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{
      "SD card images through the board firmware's storage code.\n"
      "Paths on the card start at the root directory (a leading '/' is optional).\n"
      "The image is locked while a command runs: shared by commands that only read,\n"
      "exclusively by those that change it. A command that finds it locked against it\n"
      "waits up to --wait seconds for the other program, then fails."};
  app.require_subcommand(1);
  app.fallthrough();

  cardtool::Options options;
  app.add_option("--partition", options.partition,
                 "Partition table entry 0 to 3, or -1 for the whole card")
      ->check(CLI::Range(-1, 3))
      ->capture_default_str();
  app.add_flag("--through-card", options.through_card,
               "Reach the image through the firmware's SD driver and the emulated SD card "
               "instead of reading and writing the file directly");
  app.add_flag("--stats", options.stats,
               "Print the counters of the image or the card (SPI bytes, blocks, commands) "
               "on stderr at the end");

  app.add_option("--wait", options.lock_wait,
                 "Seconds to wait for another program's lock on the image (0: fail at once)")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();

  std::string path;
  std::string local;
  std::string size_text;
  int status = 0;

  auto* format = app.add_subcommand(
      "format", "Create the image (sparse) when missing and lay the FAT16 layout on it");
  format->add_option("IMAGE", options.image, "Card image")->required();
  format
      ->add_option("--size", size_text,
                   "Size of a new image: bytes, or with K, M or G (default 512M)")
      ->check(kSize);
  format->callback([&] { status = cardtool::cmd_format(options, size_text); });

  auto* info =
      app.add_subcommand("info", "Card identification and capacity, partition and volume geometry");
  info->add_option("IMAGE", options.image, "Card image")->required();
  info->callback([&] { status = cardtool::cmd_info(options); });

  auto* ls = app.add_subcommand(
      "ls", "List a directory (flag d, - or v for the volume label, size, name per line)");
  ls->add_option("IMAGE", options.image, "Card image")->required();
  ls->add_option("PATH", path, "Directory or file on the card (default /)");
  ls->callback([&] { status = cardtool::cmd_ls(options, path); });

  auto* cat = app.add_subcommand("cat", "Write a file of the card to standard output");
  cat->add_option("IMAGE", options.image, "Card image")->required();
  cat->add_option("PATH", path, "File on the card")->required();
  cat->callback([&] { status = cardtool::cmd_cat(options, path); });

  auto* put =
      app.add_subcommand("put", "Copy a local file onto the card (replacing a file of that name)");
  put->add_option("IMAGE", options.image, "Card image")->required();
  put->add_option("LOCALFILE", local, "File to copy")->required();
  put->add_option("PATH", path, "Destination on the card")->required();
  put->callback([&] { status = cardtool::cmd_put(options, local, path); });

  auto* get = app.add_subcommand("get", "Copy a file of the card to a local file");
  get->add_option("IMAGE", options.image, "Card image")->required();
  get->add_option("PATH", path, "File on the card")->required();
  get->add_option("LOCALFILE", local, "Destination")->required();
  get->callback([&] { status = cardtool::cmd_get(options, path, local); });

  auto* rm = app.add_subcommand("rm", "Delete a file of the card");
  rm->add_option("IMAGE", options.image, "Card image")->required();
  rm->add_option("PATH", path, "File on the card")->required();
  rm->callback([&] { status = cardtool::cmd_rm(options, path); });

  auto* truncate = app.add_subcommand(
      "truncate", "Set the size of a file (a longer file reads zeros at its end)");
  truncate->add_option("IMAGE", options.image, "Card image")->required();
  truncate->add_option("PATH", path, "File on the card")->required();
  truncate->add_option("SIZE", size_text, "New size: bytes, or with K, M or G")
      ->required()
      ->check(kSize);
  truncate->callback([&] { status = cardtool::cmd_truncate(options, path, size_text); });

  // The commands that take nothing but the image.
  const struct {
    const char* name;
    const char* description;
    int (*run)(const cardtool::Options&);
  } image_commands[] = {
      {"df", "Size of the volume and its free space", cardtool::cmd_df},
      {"check",
       "Check the volume's FATs and cluster chains as fsck.fat -n does: one line per problem, "
       "exit status 1 when there is any",
       cardtool::cmd_check},
      {"repair",
       "Mend what check finds: free lost clusters, end broken and shared chains, cut over-long "
       "ones, copy the first FAT over the others",
       cardtool::cmd_repair},
  };
  for (const auto& command : image_commands) {
    auto* sub = app.add_subcommand(command.name, command.description);
    sub->add_option("IMAGE", options.image, "Card image")->required();
    sub->callback([&, run = command.run] { status = run(options); });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and its kind end the parse with status 0 and print what was asked for.
    if (e.get_exit_code() == 0) return app.exit(e);
    // A word that names no command leaves CLI11 wanting one; say which word it was.
    if (app.get_subcommands().empty() && !app.remaining().empty()) {
      std::fprintf(stderr, "cardtool: unknown command %s (see cardtool --help)\n",
                   app.remaining().front().c_str());
      return kUsageError;
    }
    return usage_error(e);
  }
  return status;
}
