// TCFFlags: the singleton of process-wide run flags, created by the full core start-up
// in its own static storage, and the two generation-mode queries.
#pragma once
#include <cstddef>

#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/Portability.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TCFFlags : public Meta::TSingleton<TCFFlags, false>
  {
  public:
    TCFFlags();
    ~TCFFlags() override;

    // The one instance lives in static storage: new hands out that storage (and throws
    // std::bad_alloc while an instance lives there), delete only gives it back.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    bool _IsDemoRecOrPlay() const { return FDemoRec || FDemoPlay; }
    bool _IsFirstFrameOfBlurSequence() const { return FDemoMotionBlurPhase == 0; }
    void _ComputeMotionBlurPhase() {}
    void SetGenerateForPlatforms(TGenerateForPlatforms) {}
    void SetGenerateForOnePlatform(TGenerateForPlatforms, TGenerateForPlatforms, bool&) {}

    int FDerniereDatabase;
    int FDemoMotionBlurPhase;
    int FNice;
    bool FDemoRec;
    bool FDemoPlay;
    bool FShowDebugDatabaseNames;
    bool FDisableAllResourceChecks;
    bool FDoNotLoadResources;
    bool FApplicationMinimized;
    bool ConstantFrameRate;
    bool FEditorIsRunning;
    bool FLogOpenFileInTheMainFrame;
    bool FAlwaysLoadPatterns;
    bool FFakeFixedFrameRateMode;
    bool FIsGeneratingMod;
    float FFakeFixedFrameDuration;
    float FOneMeterInGameUnits;
    float FOoOneMeterInGameUnits;
    TGenerateForPlatforms FGenerateForPlatforms;
    TMaxSizedArray<TGenerateForPlatforms, 1> FGenerationPlatforms;
  };

  bool CCFlags_IsInGenerationMode();
  bool CCFlags_NoDataGenerationChecked();
}
