// The Python face of the hashing core: argument conversion, the function table
// and result objects. pybind11's default translator turns the core's C++
// exceptions into Python ones. No call releases the interpreter lock.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "chunker.hpp"
#include "file_hash.hpp"
#include "file_metadata.hpp"
#include "safetensors_layers.hpp"
#include "tree_hash.hpp"

namespace py = pybind11;

namespace {

// The Python exception type pybind11's default translator would pick.
PyObject* python_type_for(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    return PyExc_RuntimeError;
}

// Messages quote paths as the caller's bytes, which need not be UTF-8 (and a
// JSON parse error quotes the offending header bytes). The default translator
// would then raise UnicodeDecodeError instead of the real error, so such
// messages are decoded with backslash escapes; all others go on unchanged to
// the default translator.
void translate_non_utf8_messages(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(what));
        PyObject* strict = PyUnicode_DecodeUTF8(what, len, "strict");
        if (strict != nullptr) {
            Py_DECREF(strict);
            throw;
        }
        PyErr_Clear();
        PyObject* message = PyUnicode_DecodeUTF8(what, len, "backslashreplace");
        if (message == nullptr) throw;
        PyErr_SetObject(python_type_for(e), message);
        Py_DECREF(message);
    }
}

py::dict to_dict(const vornak::ChunkResult& c) {
    return py::dict(py::arg("hash") = c.hash, py::arg("size") = c.size, py::arg("offset") = c.offset);
}

py::dict to_dict(const vornak::LayerResult& l) {
    return py::dict(py::arg("name") = l.name, py::arg("hash") = l.hash, py::arg("size") = l.size,
                    py::arg("offset") = l.offset);
}

template <class Record>
py::list to_list(const std::vector<Record>& records) {
    py::list out;
    for (const Record& r : records) out.append(to_dict(r));
    return out;
}

py::dict metadata_to_dict(const vornak::FileMetadata& m) {
    py::dict d;
    d["exists"] = m.exists;
    d["size"] = m.size;
    d["mtime_ns"] = m.mtime_ns;
    return d;
}

}  // namespace

PYBIND11_MODULE(vornak_core, m) {
    py::register_local_exception_translator(translate_non_utf8_messages);
    m.doc() = "vornak_core: the native performance core of the vornak content-addressed model store";

    const auto hash_file = [](const std::string& path) { return vornak::hash_file_sequential(path); };
    m.def("hash_file", hash_file, py::arg("path"),
          "Canonical whole-file SHA-256 (content-addressing object id)");
    m.def(
        "hash_file_tree",
        [](const std::string& path, unsigned int chunk_size, int num_threads) {
            return vornak::hash_file_parallel(path, chunk_size, num_threads);
        },
        py::arg("path"),
          py::arg("chunk_size") = 8388608u, py::arg("num_threads") = 0,
          "Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)");
    m.def("hash_file_sequential", hash_file, py::arg("path"),
          "Compute standard sequential SHA-256 hash of a file");
    m.def("hash_bytes", &vornak::hash_bytes, py::arg("data"), "Compute SHA-256 hash of byte string");
    m.def("compare_metadata", &vornak::compare_metadata, py::arg("path"), py::arg("expected_size"),
          py::arg("expected_mtime_ns"), "Fast comparison of file size and modification time");
    m.def(
        "get_file_metadata",
        [](const std::string& path) { return metadata_to_dict(vornak::get_file_metadata(path)); },
        py::arg("path"), "Get file size and modification time (nanoseconds)");
    m.def(
        "split_and_hash_safetensors",
        [](const std::string& path) { return to_list(vornak::split_and_hash_safetensors(path)); },
        py::arg("path"), "Parse and hash Safetensors layers");
    m.def(
        "chunk_and_hash_file",
        [](const std::string& path, uint64_t min_chunk, uint64_t avg_chunk, uint64_t max_chunk) {
            return to_list(vornak::chunk_and_hash_file(path, min_chunk, avg_chunk, max_chunk));
        },
        py::arg("path"), py::arg("min_chunk") = 524288ull, py::arg("avg_chunk") = 2097152ull,
        py::arg("max_chunk") = 8388608ull,
        "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. "
        "Format-agnostic dedup for opaque checkpoint files (.pt/.pth/.ckpt). "
        "Returns [{hash, size, offset}] in file order.");
}
