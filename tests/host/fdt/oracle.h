// The system's libfdt, reached through this separate translation unit so that its
// header and ours never meet: the reference for the differential tests.
#pragma once

#include <stdint.h>

#include <string>

namespace oracle {

int check_header(const void* fdt);
uint32_t totalsize(const void* fdt);
int next_node(const void* fdt, int offset, int* depth);
uint32_t next_tag(const void* fdt, int offset, int* next);
int path_offset(const void* fdt, const char* path);
int subnode_offset_namelen(const void* fdt, int parent, const char* name, int namelen);
int get_path(const void* fdt, int node, char* buf, int buflen);
const char* get_name(const void* fdt, int node, int* lenp);
const char* get_alias(const void* fdt, const char* name);
int first_property_offset(const void* fdt, int node);
int next_property_offset(const void* fdt, int offset);
const void* getprop_by_offset(const void* fdt, int offset, const char** namep, int* lenp);
const void* getprop(const void* fdt, int node, const char* name, int* lenp);
int num_mem_rsv(const void* fdt);
int get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size);

int create_empty_tree(void* buf, int bufsize);
int open_into(const void* fdt, void* buf, int bufsize);
int pack(void* fdt);
int add_mem_rsv(void* fdt, uint64_t address, uint64_t size);
int del_mem_rsv(void* fdt, int n);
int setprop(void* fdt, int node, const char* name, const void* val, int len);
int setprop_inplace(void* fdt, int node, const char* name, const void* val, int len);
int add_subnode(void* fdt, int parent, const char* name);
int nop_property(void* fdt, int node, const char* name);
int nop_node(void* fdt, int node);

// Sequential writing, for building trees in tests.
int sw_create(void* buf, int bufsize);
int sw_add_reservemap_entry(void* fdt, uint64_t address, uint64_t size);
int sw_finish_reservemap(void* fdt);
int sw_begin_node(void* fdt, const char* name);
int sw_property(void* fdt, const char* name, const void* val, int len);
int sw_end_node(void* fdt);
int sw_finish(void* fdt);

// The tree as libfdt's reader sees it: header, reservation entries, every tag with its
// offset, names and values, and the strings block. Padding is left out.
std::string dump(const void* fdt);

}  // namespace oracle
