/*
 * Compiles the registry template once for the real sources and outputs, and supplies the factories
 * through which the registry creates them.
 */
#include "camera/camera_registry.hpp"

#include "ffmpeg/ready_transcoder.hpp"

template class BasicCameraRegistry<CameraSource, MJPEGOutput>;

// The source factory keeps a reference to the hold, which must therefore outlive the returned
// factories.
CameraRegistry::Factories cameraFactories(CredentialHold& hold) {
  return {
      [&hold](CameraRegistry::Executor executor, const CameraURL& camera, CameraReach reach) {
        return std::make_shared<CameraSource>(std::move(executor), camera, hold, reach);
      },
      [](CameraRegistry::Executor executor, std::shared_ptr<CameraSource> source, int width) {
        return std::make_shared<MJPEGOutput>(std::move(executor), std::move(source), width);
      },
      [](CameraRegistry::Executor executor, bool connected) {
        keepRTSPTranscoderReady(std::move(executor), connected);
      },
  };
}
