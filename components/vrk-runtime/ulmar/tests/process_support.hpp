#pragma once

// Runs an executable of the road as a child process with exactly the given
// environment (plus PATH) from a given directory, and collects its status,
// standard output and standard error.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ulmar::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, if one did
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string last_line() const {
    const auto lines = out_lines();
    return lines.empty() ? std::string() : lines.back();
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `program` run in `directory` with `arguments` and `environment` (each
// "NAME=value"), PATH, NO_COLOR and TMPDIR = `scratch` added; output captured
// in files under `scratch`.
// `in_child`, when given, runs in the child just before it starts `program`
// (limits, signal dispositions); `started`, in the parent once the child
// runs, with its process identifier.
inline ProcessResult run_process(const std::filesystem::path& program, const std::filesystem::path& directory,
                                 const std::map<std::string, std::string>& environment,
                                 const std::filesystem::path& scratch, std::vector<std::string> arguments = {},
                                 const std::function<void()>& in_child = {},
                                 const std::function<void(pid_t)>& started = {}) {
  std::vector<std::string> entries;
  std::map<std::string, std::string> all = environment;
  if (const char* path = std::getenv("PATH")) all.emplace("PATH", path);
  all.emplace("NO_COLOR", "1");
  all.emplace("TMPDIR", scratch.string());
#ifdef ULMAR_TEST_KERNEL_CACHE
  // Kept between runs, so that only the first run builds the device objects.
  all.emplace("VRK_KERNEL_CACHE", ULMAR_TEST_KERNEL_CACHE);
#endif
  for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const auto out_path = scratch / "stdout.txt";
  const auto err_path = scratch / "stderr.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0 ||
        ::chdir(directory.c_str()) != 0)
      ::_exit(127);
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ProcessResult result;
  if (child > 0 && started) started(child);
  int wait_status = 0;
  if (child < 0 || ::waitpid(child, &wait_status, 0) != child) return result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

// A copy of the safetensors file `source` in which `edit` may change each
// tensor's header entry and bytes (by name), or drop the tensor by returning
// false.
inline void rewrite_safetensors(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const std::function<bool(const std::string& name, nlohmann::json& entry, std::string& bytes)>& edit) {
  const std::string file = read_text(source);
  std::uint64_t header_size = 0;
  for (int i = 7; i >= 0; --i) header_size = header_size << 8 | static_cast<std::uint8_t>(file[i]);
  nlohmann::json header = nlohmann::json::parse(file.substr(8, header_size));
  const std::string data = file.substr(8 + header_size);
  nlohmann::json kept = nlohmann::json::object();
  std::string kept_data;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") {
      kept[it.key()] = it.value();
      continue;
    }
    auto entry = it.value();
    const std::uint64_t begin = entry["data_offsets"][0];
    const std::uint64_t end = entry["data_offsets"][1];
    std::string bytes = data.substr(begin, end - begin);
    if (!edit(it.key(), entry, bytes)) continue;
    entry["data_offsets"] = {kept_data.size(), kept_data.size() + bytes.size()};
    kept_data += bytes;
    kept[it.key()] = entry;
  }
  std::string text = kept.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  out += text;
  out += kept_data;
  std::ofstream(target, std::ios::binary) << out;
}

// A copy of the safetensors file `source` without the tensor `name`.
inline void write_safetensors_without(const std::filesystem::path& source, const std::string& name,
                                      const std::filesystem::path& target) {
  rewrite_safetensors(source, target, [&](const std::string& tensor, nlohmann::json&, std::string&) {
    return tensor != name;
  });
}

// A copy of an executable of the road in `scratch`, with a link to it, for
// the tests that no output replaces the executable that runs.
class ExecutableCopy {
 public:
  ExecutableCopy(const std::filesystem::path& program, const std::filesystem::path& scratch)
      : path_(scratch / program.filename()), names_{path_, scratch / "link", scratch / "." / program.filename()} {
    std::filesystem::copy_file(program, path_);
    std::filesystem::create_symlink(program.filename(), scratch / "link");
    bytes_ = read_text(path_);
    running_ = std::filesystem::canonical(path_).string();
  }

  const std::filesystem::path& path() const { return path_; }
  // The copy's name directly, through the link and spelled with a ".", the
  // `index`th in turn.
  const std::filesystem::path& name(std::size_t index) const { return names_[index % names_.size()]; }
  // Whether the copy still holds what it was made with.
  bool unchanged() const { return read_text(path_) == bytes_; }
  // The whole standard error of a run of the copy that refuses the output
  // `variable` at `name`.
  std::string refusal(const std::string& variable, const std::filesystem::path& name) const {
    return "Error: " + variable + " \"" + name.string() + "\" is the executable \"" + running_ +
           "\", which the run runs\n";
  }

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> names_;
  std::string bytes_;
  std::string running_;
};

}  // namespace ulmar::testing
