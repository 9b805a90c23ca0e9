// The floor under a full-size build: the work no packager can avoid, each
// part on one thread. Reading the checkpoint once (page cache warm, through a
// reused buffer), one zstd level-3 pass and one SHA-256 pass over the blobs
// of a written package (decompressed once, untimed, before the
// measurements).
//
//   vrk_package_blob_floor MODEL_DIR PACKAGE [benchmark flags]
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application.capnp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path g_model;
std::vector<Bytes> g_blobs;
std::uint64_t g_blob_bytes = 0;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vrk_package_blob_floor: %s\n", message.c_str());
  std::exit(2);
}

Bytes read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  Bytes bytes(std::filesystem::file_size(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) die("cannot read " + path.string());
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

// Every blob of the package as the packager held it before encoding.
std::vector<Bytes> package_blobs(const std::filesystem::path& package) {
  const Bytes file = read_whole(package);
  if (file.size() % sizeof(capnp::word) != 0) die("package is not a whole number of words");
  std::vector<capnp::word> words(file.size() / sizeof(capnp::word));
  std::memcpy(words.data(), file.data(), file.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0} >> 4;
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()), options);
  const auto app = reader.getRoot<vrk_package::application_capnp::Application>();
  std::vector<Bytes> blobs;
  for (const auto blob : app.getBlobs()) {
    const auto data = blob.getData();
    Bytes bytes(blob.getUncompressedSize());
    if (blob.getCodec() == vrk_package::application_capnp::BlobCodec::ZSTD) {
      const std::size_t size = ZSTD_decompress(bytes.data(), bytes.size(), data.begin(), data.size());
      if (ZSTD_isError(size) || size != bytes.size()) die("a blob does not decompress");
    } else {
      if (data.size() != bytes.size()) die("a raw blob has the wrong size");
      std::memcpy(bytes.data(), data.begin(), data.size());
    }
    blobs.push_back(std::move(bytes));
  }
  return blobs;
}

// Through one reused 1 MiB buffer, as `dd bs=1M` reads: a fresh buffer the
// size of the checkpoint would time the first touch of every page, which on
// a loaded virtual machine costs more than the reading.
void BM_ReadCheckpoint(benchmark::State& state) {
  const auto path = g_model / "model.safetensors";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  Bytes buffer(std::size_t{1} << 20);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (;;) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(bytes));
      if (got < 0) die("cannot read " + path.string());
      if (got == 0) break;
      benchmark::DoNotOptimize(buffer.data());
      bytes += static_cast<std::uint64_t>(got);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ZstdLevel3(benchmark::State& state) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  Bytes frame;
  for (auto _ : state) {
    std::size_t stored = 0;
    for (const Bytes& blob : g_blobs) {
      frame.resize(ZSTD_compressBound(blob.size()));
      const std::size_t size = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(), blob.data(), blob.size(), 3);
      if (ZSTD_isError(size)) die("zstd failed");
      stored += size;
    }
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_blob_bytes));
}

void BM_Sha256(benchmark::State& state) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (const Bytes& blob : g_blobs) {
      unsigned int length = 0;
      EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
      EVP_DigestUpdate(context.get(), blob.data(), blob.size());
      EVP_DigestFinal_ex(context.get(), digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_blob_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) die("usage: vrk_package_blob_floor MODEL_DIR PACKAGE [benchmark flags]");
  g_model = argv[1];
  g_blobs = package_blobs(argv[2]);
  for (const Bytes& blob : g_blobs) g_blob_bytes += blob.size();
  benchmark::RegisterBenchmark("floor/read_checkpoint", BM_ReadCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("floor/zstd_level3", BM_ZstdLevel3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("floor/sha256", BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
