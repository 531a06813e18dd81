// A stand-in for the "xmessage" program, first on PATH for the life of one object,
// with a display named in DISPLAY: it writes each of its arguments to a log, one per
// line ending in "|", and exits with the status the test chose.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Kovan::Testing
{
  class TFakeXMessage
  {
  public:
    TFakeXMessage()
    {
      char pattern[] = "/tmp/kovxmessageXXXXXX";
      FDir = ::mkdtemp(pattern);
      FLog = FDir + "/log";
      std::ofstream script(FDir + "/xmessage");
      script << "#!/bin/sh\n: > '" << FLog << "'\nfor a in \"$@\"; do printf '%s|\\n' \"$a\" >> '" << FLog << "'; done\nexit $(cat '"
             << FDir << "/status')\n";
      script.close();
      ::chmod((FDir + "/xmessage").c_str(), 0755);
      SetExitStatus(0);
      const char* path = std::getenv("PATH");
      FOldPath = path != nullptr ? path : "";
      ::setenv("PATH", (FDir + ":" + FOldPath).c_str(), 1);
      const char* display = std::getenv("DISPLAY");
      FHadDisplay = display != nullptr;
      FOldDisplay = FHadDisplay ? display : "";
      ::setenv("DISPLAY", ":97", 1);
    }
    ~TFakeXMessage()
    {
      ::setenv("PATH", FOldPath.c_str(), 1);
      if (FHadDisplay)
        ::setenv("DISPLAY", FOldDisplay.c_str(), 1);
      else
        ::unsetenv("DISPLAY");
      std::system(("rm -rf '" + FDir + "'").c_str());
    }
    TFakeXMessage(const TFakeXMessage&) = delete;
    TFakeXMessage& operator=(const TFakeXMessage&) = delete;

    void SetExitStatus(int parStatus) { std::ofstream(FDir + "/status") << parStatus << "\n"; }
    // Hides the program.
    void Remove() { ::unlink((FDir + "/xmessage").c_str()); }
    // The arguments of the last run, each followed by "|\n"; empty before the first run.
    std::string Arguments() const
    {
      std::ifstream log(FLog);
      std::stringstream text;
      text << log.rdbuf();
      return text.str();
    }

  private:
    std::string FDir;
    std::string FLog;
    std::string FOldPath;
    std::string FOldDisplay;
    bool FHadDisplay = false;
  };
}
