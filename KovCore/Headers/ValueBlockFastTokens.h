// The value-block tokens of a fixed set of field names, interned once when the
// helper is created, so that code compares a field's token with a ready-made member
// instead of interning the text at each use. Created and destroyed by its owner
// between the core start-up and clean-up; nothing in the core start-up makes it.
#pragma once
#include <cstddef>

#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TValueBlockFastTokenHelper : public Meta::TSingleton<TValueBlockFastTokenHelper, false>
  {
  public:
    // Interns the 36 named members in declaration order. Throws std::bad_alloc (the
    // instance then unregistered, the texts interned so far left in the universe).
    TValueBlockFastTokenHelper();
    ~TValueBlockFastTokenHelper() override;
    TValueBlockFastTokenHelper(const TValueBlockFastTokenHelper&) = delete;
    TValueBlockFastTokenHelper& operator=(const TValueBlockFastTokenHelper&) = delete;

    // The one instance lives in static storage: there is room for one only.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    const TValueBlockFastToken BatchSize;
    const TValueBlockFastToken dt;
    const TValueBlockFastToken Duration;
    const TValueBlockFastToken DynamicMesh;
    const TValueBlockFastToken ActionCentroid;  // the empty token, never interned
    const TValueBlockFastToken SecondCentroid;  // the empty token, never interned
    const TValueBlockFastToken ElapsedTime;
    const TValueBlockFastToken Index;
    const TValueBlockFastToken InstanceBiped;
    const TValueBlockFastToken LifeRatio;
    const TValueBlockFastToken MobileDirection;
    const TValueBlockFastToken MobilePosition;
    const TValueBlockFastToken MobileWithTextureEvolver;
    const TValueBlockFastToken KdfPositionInFile;
    const TValueBlockFastToken Particle;
    const TValueBlockFastToken ParticleAsSpawner;
    const TValueBlockFastToken ParticleDescription;
    const TValueBlockFastToken ParticleAsSpawnerDescription;
    const TValueBlockFastToken Position;
    const TValueBlockFastToken Size;
    const TValueBlockFastToken SpawnerInfo;
    const TValueBlockFastToken SpawnerParameter;
    const TValueBlockFastToken Speed;
    const TValueBlockFastToken TimeServerTime;
    const TValueBlockFastToken TrailIndex;
    const TValueBlockFastToken UniqueIndex;
    const TValueBlockFastToken UpVector;
    const TValueBlockFastToken MobileWrapper;
    const TValueBlockFastToken JobList;
    const TValueBlockFastToken Scene;
    const TValueBlockFastToken Layer;
    const TValueBlockFastToken CameraPos;
    const TValueBlockFastToken CameraDir;
    const TValueBlockFastToken CameraUp;
    const TValueBlockFastToken CameraAxeX;
    const TValueBlockFastToken CameraAxeZ;
    const TValueBlockFastToken CameraViewPortSize;
    const TValueBlockFastToken CameraDeltaPosition;
  };
}
