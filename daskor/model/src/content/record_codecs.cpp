// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/content/blob_body.hpp"
#include "daskor/content/contribution_probe.hpp"
#include "daskor/content/upload.hpp"

template struct common::json::RecordCodec<daskor::content::ExternalRef>;
template struct common::json::RecordCodec<daskor::content::ChunkRefWire>;
template struct common::json::RecordCodec<daskor::content::ChunkBodyWire>;
template struct common::json::RecordCodec<daskor::content::ContributionDispatchProbe>;
template struct common::json::RecordCodec<daskor::content::PutBlobAttestationWire>;
template struct common::json::RecordCodec<daskor::content::PutBlobJsonWire>;
template struct common::json::RecordCodec<daskor::content::StoreBlobLocalJsonWire>;
template struct common::json::RecordCodec<daskor::content::PutBlobChunksJsonWire>;
