// The media service client: every command of the platform's media service
// (probing, play links, subtitles, thumbnails, transcoding, settings) and the
// handlers that stream its answers to clients.
#pragma once

#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/mediasrv/subtitle.h"
#include "internal/pkg/mediasrv/thumb.h"
#include "internal/pkg/mediasrv/transcoding.h"
