// Images of the image store resized on request and kept in the image cache,
// and images fetched from the metadata service without storing them.
#pragma once

#include <functional>
#include <string>

#include "infra/httpserver/context.h"
#include "internal/handler/state.h"

namespace zelk::handler {

// Larger widths and heights are brought down to this (aspect kept), so a
// request cannot make an arbitrarily large image in memory.
inline constexpr int kMaxImageSide = 4096;

// The image content type by the extension of the path's last element,
// compared with case: "image/jpeg" without extension or for an unknown one.
std::string ImageContentType(const std::string& path);

// The stored image `image` (a path inside the image store) at `width` x
// `height` (0 in one: aspect kept; both 0: unchanged) and JPEG or WebP
// `quality` (-1: the encoder's default), answered from the image cache or
// resized once and cached, with a year of client caching. The original, the
// resize's input and a cached resize are each opened once and judged by the
// descriptor's real path: every byte sent or decoded comes from a file of
// its folder, whatever link is swapped in under the name meanwhile. 404 for
// a path outside the store, a missing image (queued to be fetched or made
// again) or a failed encoding; an image that cannot be decoded (or is past
// zelkimage::kMaxImageFileBytes) is sent as stored. Concurrent
// identical requests share one resize; a request whose client leaves while
// it waits for a resize permit gets no answer. The state's resize hook runs
// before each resize decodes its image.
void ResizeImage(HandlerState& state, int width, int height, int quality, const std::string& image,
                 httpserver::Context& c);

// The metadata service's "w300" image of `image` (width, height and quality
// unused), with a year of client caching; 404 when the service delivers none.
void ResizeImageWithoutStorage(int width, int height, int quality, const std::string& image, httpserver::Context& c);

}  // namespace zelk::handler
