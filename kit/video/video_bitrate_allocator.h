// What a video send stream shares its target among its layers with: an allocator for one
// encoder configuration, made by a factory the media channel hands the stream. The built-in one
// is the simulcast rate allocator.
//
//   auto factory = CreateBuiltinVideoBitrateAllocatorFactory();
//   auto allocator = factory->Create(env, codec);
//   VideoBitrateAllocation shares = allocator->Allocate({1'000'000, 30});
#pragma once

#include <memory>

#include "kit/video/video_bitrate_allocation.h"
#include "kit/video/video_codec.h"

namespace webrtc {

class Environment;

class VideoBitrateAllocator {
public:
    virtual ~VideoBitrateAllocator() = default;
    virtual VideoBitrateAllocation Allocate(VideoBitrateAllocationParameters parameters) = 0;
};

class VideoBitrateAllocatorFactory {
public:
    virtual ~VideoBitrateAllocatorFactory() = default;
    virtual std::unique_ptr<VideoBitrateAllocator> Create(const Environment& env,
                                                          const VideoCodec& codec) = 0;
};

std::unique_ptr<VideoBitrateAllocatorFactory> CreateBuiltinVideoBitrateAllocatorFactory();

}  // namespace webrtc
