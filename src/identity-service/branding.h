// The tenant's branding image: downloaded from the URL the server names, scaled into a PNG of at most 256 pixels
// on its longer side and stored, Base64-encoded, in the installed tiles' registry keys.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

inline constexpr size_t kBrandingAnswerMaxBytes = 5242880;
inline constexpr size_t kBrandingImageMaxBytes = 16777216;
inline constexpr UINT kThumbnailMaxSide = 256;

// 0 done, 1 the server's branding cannot be used, 2 try again later.
int FetchBrandingWatermark();
// The empty text into the three tiles' thumbnail values.
void ClearTileThumbnails();
// Writes the value when the tile's key exists; true also when the tile is not installed.
bool WriteTileThumbnail(const std::string &clsid, const std::string &valueName, const std::string &base64);
// The image decoded and scaled to fit maxSide (never enlarged), as a 32-bit BGRA PNG. False also, before anything
// is decoded, for an image whose declared size or layout is beyond what outside pictures may have (outside_image.h).
bool TranscodeImageToPng(const std::string &image, UINT maxSide, std::string *png, UINT *width, UINT *height);
// The image URLs to try for a watermark URL: an absolute one alone; a relative path at the host, then (when that
// differs) under the API base.
std::vector<std::string> BrandingImageCandidates(const std::string &watermarkUrl, const std::string &apiBase);
