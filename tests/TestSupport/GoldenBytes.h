// Golden-bytes comparison for encoders and file writers: compares produced bytes
// with the expected ones and, on a mismatch, writes both to files and reports the
// first differing offset with a hex view of both around it, so a wire or file
// format difference can be read at once and diffed with any hex tool.
//
//   EXPECT_TRUE(Kovan::Testing::BytesMatchGolden("login-reply", produced, expected));
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Kovan::Testing
{
  namespace GoldenBytesDetail_
  {
    inline void WriteHexLine_(std::ostringstream& parOut, const char* parLabel, std::string_view parBytes, size_t parFrom,
                              size_t parTo)
    {
      char cell[8];
      parOut << parLabel;
      for (size_t i = parFrom; i < parTo; ++i)
      {
        if (i < parBytes.size())
          std::snprintf(cell, sizeof(cell), " %02X", static_cast<unsigned>(static_cast<unsigned char>(parBytes[i])));
        else
          std::snprintf(cell, sizeof(cell), " --");
        parOut << cell;
      }
      parOut << '\n';
    }

    inline std::filesystem::path WriteFile_(const std::string& parName, std::string_view parBytes)
    {
      std::filesystem::path folder = std::filesystem::current_path() / "golden-mismatch";
      std::filesystem::create_directories(folder);
      const std::filesystem::path path = folder / parName;
      std::ofstream(path, std::ios::binary).write(parBytes.data(), static_cast<std::streamsize>(parBytes.size()));
      return path;
    }
  }

  // Success when the two byte runs are equal. Otherwise writes
  // golden-mismatch/<name>.actual and <name>.expected in the working folder and
  // fails with both sizes, the first differing offset and 16 bytes of each from
  // the row holding it.
  inline ::testing::AssertionResult BytesMatchGolden(const std::string& parName, std::string_view parActual,
                                                     std::string_view parExpected)
  {
    if (parActual == parExpected)
      return ::testing::AssertionSuccess();
    const size_t common = std::min(parActual.size(), parExpected.size());
    const size_t offset =
      static_cast<size_t>(std::mismatch(parActual.begin(), parActual.begin() + common, parExpected.begin()).first -
                          parActual.begin());
    const size_t row = offset & ~size_t(15);

    std::ostringstream report;
    report << parName << ": bytes differ from offset " << offset << " (0x" << std::hex << offset << std::dec
           << "); actual " << parActual.size() << " bytes, expected " << parExpected.size() << " bytes\n";
    char header[32];
    std::snprintf(header, sizeof(header), "offset   %08zX:", row);
    report << header << '\n';
    GoldenBytesDetail_::WriteHexLine_(report, "actual:  ", parActual, row, row + 16);
    GoldenBytesDetail_::WriteHexLine_(report, "expected:", parExpected, row, row + 16);
    report << "written: " << GoldenBytesDetail_::WriteFile_(parName + ".actual", parActual).string() << " and "
           << GoldenBytesDetail_::WriteFile_(parName + ".expected", parExpected).string();
    return ::testing::AssertionFailure() << report.str();
  }

  inline ::testing::AssertionResult BytesMatchGolden(const std::string& parName, const std::vector<uint8_t>& parActual,
                                                     const std::vector<uint8_t>& parExpected)
  {
    return BytesMatchGolden(parName,
                            std::string_view(reinterpret_cast<const char*>(parActual.data()), parActual.size()),
                            std::string_view(reinterpret_cast<const char*>(parExpected.data()), parExpected.size()));
  }

  // The bytes of a golden file kept in the source tree, by its path from the
  // repository root. A missing file fails the test that reads it.
  inline std::string ReadGoldenFile(const std::string& parPathFromRoot)
  {
    const std::filesystem::path path = std::filesystem::path(KOV_SOURCE_DIR) / parPathFromRoot;
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
      ADD_FAILURE() << "golden file " << path.string() << " cannot be read";
      return {};
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
}
