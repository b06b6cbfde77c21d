// UMDVideoSink.h - the video sink that scales each decoded picture to its window itself.
//
// An element of its own ("mdvideosink", a video sink with the video overlay interface) for X
// servers without a scaling video output: it takes the decoder's pictures as they are (any size,
// the common YUV and RGB formats, planes where the decoder put them) and scales and converts them
// into shared-memory X images a band of rows at a time (two bands in turn: the memory does not
// grow with the window), keeping the picture's aspect ratio (the window's background shows
// around it). It follows the window's size by itself, and
// draws the last picture again when the window is exposed or resized while paused.
//
// Threads: GStreamer calls the element on its streaming thread and on the thread that changes
// its state; the window handle may be set from any thread. A thread of the element's own watches
// its X connection for the window's events. One lock of the element guards the connection and
// everything drawn.
#pragma once

#include <gst/gst.h>

// A new sink, or nil when the factory cannot be registered.
GstElement* MDMakeScalingVideoSink();

// Whether the X server named by DISPLAY offers XVideo (the scaling video output xvimagesink
// needs). Asked on a connection of its own, closed again; false without a server. Any thread.
bool MDXServerHasXVideo();
