/*
 * Reads archives made by the sealing tool's own writer, first as written and then damaged at
 * chosen offsets. The damage is done to a copy of a good archive, one field or byte at a time, so
 * that a failure points at one kind of check. A truncated archive has to be refused on
 * construction, before any member is asked for. The last test shares one archive between threads
 * without a lock.
 */
#include "service/static/zip_archive.hpp"
#include "tools/seal_bundle/bundle_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace torvik::service::bundle {
namespace {

// The same length and seed give the same bytes on each platform, because the output sequence of
// mt19937 is fixed by the standard.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 3);  // compressible, not trivially
  return s;
}

// Offset of the central directory entry of the only member.
std::size_t central_entry(const std::string& zip) { return zip.rfind("PK\x01\x02"); }

// Zip fields are stored low byte first: 0x01020304 is written as 04 03 02 01. The four bytes must
// already exist, since they are overwritten and not appended.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(ZipArchive, ReadsMembersOfALibzipArchiveByExactName) {
  const std::map<std::string, std::string> members = {
      {"index.html", "<p>x</p>"}, {"css/site.css", noise(10000, 1)}, {"empty.txt", ""}, {"Logo.PNG", "png"}};
  const ZipArchive archive(tools::zip_members(members));
  EXPECT_EQ(archive.size(), 4u);
  for (const auto& [name, bytes] : members) EXPECT_EQ(archive.read(name), bytes) << name;
  for (const char* absent : {"logo.png", "/index.html", "css", "css/", "index.htm"}) {
    EXPECT_EQ(archive.read(absent), std::nullopt) << absent;
  }
}

TEST(ZipArchive, DamagedDataIsAnArchiveError) {
  const std::string good = tools::zip_members({{"a.txt", noise(4000, 2)}});
  // The end record of a zip file lies at its tail, so each cut removes it or, with the last one,
  // just its final byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, good.size() / 2, good.size() - 1}) {
    EXPECT_THROW(ZipArchive(good.substr(0, cut)), ArchiveError) << cut;
  }
  EXPECT_THROW(ZipArchive(std::string(100, 'x')), ArchiveError);

  std::string bad_crc = good;
  const auto entry = central_entry(bad_crc);
  // Offset 16 of a central directory entry is the CRC-32. XOR with 0xFF flips all eight bits, so
  // the byte is certain to change while the compressed data stays intact.
  bad_crc[entry + 16] = static_cast<char>(bad_crc[entry + 16] ^ 0xFF);
  EXPECT_THROW(ZipArchive(bad_crc).read("a.txt"), ArchiveError);

  std::string bad_data = good;
  // The cast to uint8_t keeps a byte of 0x80 or more from turning negative where char is signed.
  const auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(good[at])) | std::size_t(std::uint8_t(good[at + 1])) << 8; };
  // A local header has 30 fixed bytes, with the name length at 26 and the extra length at 28. For
  // "a.txt" without an extra field the data starts at 30 + 5 = 35.
  const std::size_t data_start = 30 + u16(26) + u16(28);  // behind the first local header
  bad_data[data_start + 10] = static_cast<char>(bad_data[data_start + 10] ^ 0x55);
  EXPECT_THROW(ZipArchive(bad_data).read("a.txt"), ArchiveError);
}

TEST(ZipArchive, MembersOverTheSizeBoundAreNotRead) {
  const std::string good = tools::zip_members({{"a.txt", noise(4000, 3)}});
  // Only the declared number is raised; the member itself still holds 4000 characters.
  for (std::size_t field : {std::size_t{20}, std::size_t{24}}) {  // compressed, then declared size
    std::string big = good;
    put32(big, central_entry(big) + field, static_cast<std::uint32_t>(MAX_MEMBER_BYTES + 1));
    EXPECT_THROW(ZipArchive(big).read("a.txt"), ArchiveError) << field;
  }
}

TEST(ZipArchive, ManyThreadsReadTheirOwnBytes) {
  std::map<std::string, std::string> members;
  // Lengths run from 20000 to 34655 and each member has its own seed, so bytes of another member
  // cannot pass as the right ones.
  for (unsigned i = 0; i < 16; ++i) members["m" + std::to_string(i) + ".js"] = noise(20000 + i * 977, i);
  const ZipArchive archive(tools::zip_members(members));
  std::vector<std::thread> threads;
  // One counter per thread, sized beforehand, lets the threads count without a lock.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Thread 1 starts at m5 and thread 2 at m10, and 40 rounds take each thread through all
        // sixteen members at least twice.
        const auto name = "m" + std::to_string((t * 5 + round) % 16) + ".js";
        if (archive.read(name) != members.at(name)) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace torvik::service::bundle
