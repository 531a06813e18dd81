// A fresh directory under /tmp for one test, removed with everything in it when
// the object goes; optionally the working directory meanwhile, for code that
// writes relative paths (the previous one comes back at the end). Files in it
// are written and read whole by name.
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Kovan::Testing
{
  class TScratchDirectory
  {
  public:
    explicit TScratchDirectory(const std::string& parPrefix, bool parEnter = false)
    {
      std::string pattern = "/tmp/" + parPrefix + "_XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr)
      {
        ADD_FAILURE() << "cannot make a scratch directory " << pattern;
        return;
      }
      FPath = pattern;
      if (parEnter)
      {
        FPrevious = std::filesystem::current_path();
        std::filesystem::current_path(FPath);
      }
    }
    ~TScratchDirectory()
    {
      std::error_code ignored;
      if (!FPrevious.empty())
        std::filesystem::current_path(FPrevious, ignored);
      if (!FPath.empty())
        std::filesystem::remove_all(FPath, ignored);
    }
    TScratchDirectory(const TScratchDirectory&) = delete;
    TScratchDirectory& operator=(const TScratchDirectory&) = delete;

    const std::string& Path() const { return FPath; }

    // A file of the directory: its path, its text written anew, its whole text
    // ("" when it cannot be read).
    std::string PathOf(const std::string& parName) const { return FPath + "/" + parName; }
    void Write(const std::string& parName, const std::string& parText) const { std::ofstream(PathOf(parName)) << parText; }
    std::string Read(const std::string& parName) const
    {
      std::ifstream in(PathOf(parName));
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
    }

  private:
    std::string FPath;
    std::filesystem::path FPrevious;
  };
}
