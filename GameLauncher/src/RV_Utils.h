#pragma once
// Stateless file, process and text helpers shared by every part of the program; callable from
// any thread.
#include <cstdint>
#include <string>
#include <vector>

class TRVStream;

// Starts aArgs[0] with the following arguments (never through a shell). With aWait it waits and
// returns the program's exit code; otherwise it returns 0 at once. A program that cannot be
// started raises ERVError. aShowWindow has no effect on this platform (programs share the
// caller's terminal, if any).
int RunProcess(const std::vector<std::string>& aArgs, bool aShowWindow, bool aWait);

// Size of a file in bytes; raises "<name> could not be found. Check that it was not moved or
// deleted" for a missing file; -1 when the file exists but cannot be examined.
int64_t FileSizeGet(const std::string& aFilename);

// Byte-wise comparison from the streams' current positions, in 16 KiB blocks.
bool StreamsEqual(TRVStream& aStream1, TRVStream& aStream2);
bool FilesEqual(const std::string& aFilename1, const std::string& aFilename2);
bool FileEqualsStream(const std::string& aFilename, TRVStream& aStream);

// Removes a folder tree for good; failures are not reported.
void DeleteFolder(const std::string& aPath);

// MD5 of the file's whole content as 32 lower-case hexadecimal digits.
std::string GetFileHash(const std::string& aFilename);

std::string BackslashToSlash(const std::string& aText);

// "999b", "2kb", "1000kb", "1mb", "3gb": whole units, halves rounded to the even neighbour.
std::string ByteSizeToText(int64_t aSize);

// The local time now in the strftime form aFormat (at most 31 characters), for names that a person
// finds by their time: run logs, folders moved aside.
std::string LocalTimeText(const char* aFormat);
