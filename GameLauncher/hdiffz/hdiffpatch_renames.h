#pragma once
// Forced into every HDiffPatch 3.1.1 source: the library's own functions under these names
// move aside, so that hdiffz_exports.cpp can export the names with the newer argument lists.
#define getSingleCompressedDiffInfo hdp311_getSingleCompressedDiffInfo
#define patch_single_compressed_diff hdp311_patch_single_compressed_diff
#define create_single_compressed_diff hdp311_create_single_compressed_diff
