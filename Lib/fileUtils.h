// Whole-tree operations over any TFileSystem: delete a tree, copy one file
// or a tree between file systems with dates and attributes, create a
// directory with its missing parents. Results are true for success; nothing
// is raised. Directory arguments name a directory and must not be empty
// (the walks refuse an empty one).
//
// Every walk searches with the mask 63, in the order the search delivers the
// entries, and uses the separator of the file system it walks.
//
// Symbolic links (entries the search marks with rtl::faSymLink) are never
// walked through, so no walk leaves the tree it was given or loops:
// - DeleteContents removes a link itself, never what it points to (a link
//   to a directory whose name begins with "." is passed over like one);
// - CopyTree passes over a link to a directory, copies the bytes of a link
//   to a file, and refuses (false) to copy into a target directory that is
//   a link;
// - a Dir (or SrcDir) that is itself a link is not walked (false);
// - ForcePath goes through HasDir, which follows links, so a path through a
//   linked directory counts as existing.
#pragma once

#include <string>

#include "fileSys.h"

// Appends "\" (or delimiter) to a non-empty s that does not end with it.
void AddTrailingBackslash(std::string& s);
void AddTrailingBackslash(std::string& s, char delimiter);
// Removes one trailing "\" (or delimiter) from s, when there is one.
void RemoveTrailingBackslash(std::string& s);
void RemoveTrailingBackslash(std::string& s, char delimiter);

// Deletes every file and subdirectory inside dir, recursively; dir stays.
// Directories whose names begin with "." stay with their contents. Goes on
// after a failure and answers whether everything went. Read-only files go
// too (as far as fs.RemoveFile deletes them).
bool DeleteContents(TFileSystem& fs, const std::string& dir);
// DeleteContents, then removes dir itself (tried in any case; it fails
// while a dot-named directory is left inside).
bool DeleteTree(TFileSystem& fs, const std::string& dir);
// Copies the bytes of srcName to dstName (replacing a file there, read-only
// or not), then gives the copy the source's date and attributes. False when
// the source is not found or any stream operation raised.
bool CopySingleFile(TFileSystem& srcFS, const std::string& srcName, TFileSystem& dstFS, const std::string& dstName);
// Creates dstDir with ForcePath, then copies everything under srcDir into
// it, depth first; directories whose names begin with "." are not copied.
// The first failed file or subtree stops the copy (false); what was copied
// stays. A missing or empty srcDir gives true.
bool CopyTree(TFileSystem& srcFS, const std::string& srcDir, TFileSystem& dstFS, const std::string& dstDir);
// Creates dir and every missing directory above it. True when dir exists
// afterwards (a drive part such as C: or \\server\share counts as existing).
bool ForcePath(TFileSystem& fs, const std::string& dir);
