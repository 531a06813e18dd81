/*
 * Builds a helper object in which each member is constructed from a string equal to the member's
 * own name; the two centroid members are the exception and are default-built. A class-specific
 * operator new hands out one static buffer, and operator delete releases nothing, so the buffer
 * stays in place between constructions.
 */
#include "KovCore/Headers/ValueBlockFastTokens.h"

namespace Kovan
{
  namespace
  {
    // Raw storage, aligned and sized for exactly one helper object; nothing ever frees it.
    alignas(TValueBlockFastTokenHelper) unsigned char TValueBlockFastTokenHelper_Storage[sizeof(TValueBlockFastTokenHelper)];
  }

  // Always returns the same buffer, so every new-expression builds its object in the same bytes.
  void* TValueBlockFastTokenHelper::operator new(size_t) { return TValueBlockFastTokenHelper_Storage; }
  // Does nothing, because the storage is static; delete only runs the destructor.
  void TValueBlockFastTokenHelper::operator delete(void*) noexcept {}

  // A member that throws unwinds the members before it and the singleton base, which unregisters.
  TValueBlockFastTokenHelper::TValueBlockFastTokenHelper()
    : BatchSize("BatchSize")
    , dt("dt")
    , Duration("Duration")
    , DynamicMesh("DynamicMesh")
    , ActionCentroid()
    , SecondCentroid()
    , ElapsedTime("ElapsedTime")
    , Index("Index")
    , InstanceBiped("InstanceBiped")
    , LifeRatio("LifeRatio")
    , MobileDirection("MobileDirection")
    , MobilePosition("MobilePosition")
    , MobileWithTextureEvolver("MobileWithTextureEvolver")
    , KdfPositionInFile("KdfPositionInFile")
    , Particle("Particle")
    , ParticleAsSpawner("ParticleAsSpawner")
    , ParticleDescription("ParticleDescription")
    , ParticleAsSpawnerDescription("ParticleAsSpawnerDescription")
    , Position("Position")
    , Size("Size")
    , SpawnerInfo("SpawnerInfo")
    , SpawnerParameter("SpawnerParameter")
    , Speed("Speed")
    , TimeServerTime("TimeServerTime")
    , TrailIndex("TrailIndex")
    , UniqueIndex("UniqueIndex")
    , UpVector("UpVector")
    , MobileWrapper("MobileWrapper")
    , JobList("JobList")
    , Scene("Scene")
    , Layer("Layer")
    , CameraPos("CameraPos")
    , CameraDir("CameraDir")
    , CameraUp("CameraUp")
    , CameraAxeX("CameraAxeX")
    , CameraAxeZ("CameraAxeZ")
    , CameraViewPortSize("CameraViewPortSize")
    , CameraDeltaPosition("CameraDeltaPosition")
  {
  }

  // The members are built in their declaration order in the class, not in the order the
  // constructor lists them, and this destructor destroys them in reverse of that order.
  TValueBlockFastTokenHelper::~TValueBlockFastTokenHelper() = default;
}
