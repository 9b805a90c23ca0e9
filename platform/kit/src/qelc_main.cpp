// qelc: the stand-in device compiler.
//
//   qelc --target vrk21 [-O...] [-DNAME[=VALUE]]... SOURCE -o OUT.gp
//
// Exit status 0 on success, 1 when the source cannot be read or compiled or
// the output cannot be written, 2 for a bad command line. Diagnostics go to
// standard error; standard output stays silent, because the caller's log
// lines travel there.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text.hpp"
#include "vrk_kit/assembler.hpp"
#include "vrk_kit/gp.hpp"

namespace {

constexpr const char* usage = "usage: qelc --target vrk21 [-O...] [-DNAME[=VALUE]]... SOURCE -o OUT.gp";

// Prints the reason and the usage to standard error and returns exit status 2.
int usage_error(const std::string& reason) {
  std::cerr << "qelc: " << reason << "\n" << usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  bool target_given = false;
  std::vector<std::string> optimization;
  std::vector<vrk_kit::Define> defines;
  std::string source_path;
  bool source_given = false;
  std::string output_path;
  bool output_given = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--target") {
      if (i + 1 >= argc) return usage_error("--target needs a value");
      // A repeated --target is accepted, and the last value wins.
      target = argv[++i];
      target_given = true;
    } else if (arg.rfind("--target=", 0) == 0) {
      // 9 is the length of "--target=".
      target = arg.substr(9);
      target_given = true;
    } else if (arg == "-o") {
      if (i + 1 >= argc) return usage_error("-o needs a path");
      if (output_given) return usage_error("more than one -o");
      output_path = argv[++i];
      output_given = true;
    } else if (arg.rfind("-O", 0) == 0) {
      // The -O flags only end up in the metadata.
      optimization.push_back(arg);
    } else if (arg.rfind("-D", 0) == 0) {
      auto define = vrk_kit::parse_define(std::string_view(arg).substr(2));
      if (!define) return usage_error("invalid define '" + arg + "': expected -DNAME or -DNAME=VALUE");
      defines.push_back(std::move(*define));
    } else if (!arg.empty() && arg.front() == '-' && arg != "-") {
      return usage_error("unknown option '" + arg + "'");
    } else {
      if (source_given) return usage_error("more than one source file");
      source_path = arg;
      source_given = true;
    }
  }
  // Option errors are reported in this order: target first, then source, then output.
  if (!target_given) return usage_error("missing --target");
  if (target != "vrk21") return usage_error("unsupported target '" + target + "' (only vrk21)");
  if (!source_given) return usage_error("missing source file");
  if (!output_given) return usage_error("missing -o OUT.gp");

  std::string reason;
  const auto read = vrk_kit::read_whole_file(source_path, reason);
  if (!read) {
    std::cerr << "qelc: error: cannot read " << source_path << ": " << reason << "\n";
    return 1;
  }
  const std::string& source = *read;

  auto assembly = vrk_kit::compile_source(source, defines);
  if (!assembly) {
    std::cerr << "qelc: error: " << source_path;
    if (assembly.error().line != 0) std::cerr << ":" << assembly.error().line;
    std::cerr << ": " << assembly.error().message << "\n";
    return 1;
  }

  // Metadata carries no paths and no times, so equal inputs give equal bytes.
  nlohmann::ordered_json meta;
  meta["target"] = target;
  meta["optimization"] = optimization;
  auto& defs = meta["defines"] = nlohmann::ordered_json::array();
  // A define without '=' is recorded with the value "1", the same value the preprocessor gives it.
  // "-DX=" is recorded as an empty string.
  for (const auto& d : defines) defs.push_back({{"name", d.name}, {"value", d.value.value_or("1")}});
  meta["source_bytes"] = source.size();
  auto& secs = meta["sections"] = nlohmann::ordered_json::array();
  for (const auto& s : assembly->sections)
    secs.push_back({{"name", s.name},
                    {"flags", s.flags},
                    {"type", s.nobits ? "nobits" : "progbits"},
                    {"alignment", s.alignment},
                    {"size", s.size},
                    {"relocations", s.relocations}});
  auto& syms = meta["symbols"] = nlohmann::ordered_json::array();
  for (const auto& s : assembly->symbols)
    syms.push_back({{"name", s.name},
                    {"binding", s.binding},
                    {"type", s.type},
                    {"section", s.section},
                    {"value", s.value}});
  meta["natives"] = assembly->natives;

  // dump(-1) writes compact JSON. error_handler_t::replace puts U+FFFD in place of invalid UTF-8
  // in names instead of throwing.
  const auto bytes = vrk_kit::write_gp({target, std::move(assembly->elf),
                                        meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "qelc: error: cannot write " << output_path << "\n";
    return 1;
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream's state after close covers both failed writes and a failed flush.
  if (!out) {
    // Leave no truncated container behind for a later step to trust.
    std::cerr << "qelc: error: cannot write " << output_path << "\n";
    // Removes the partially written file.
    std::remove(output_path.c_str());
    return 1;
  }
  return 0;
}
