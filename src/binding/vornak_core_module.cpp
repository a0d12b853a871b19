// The Python face of the hashing core: argument conversion, the function table
// and result objects. pybind11's default translator turns the core's C++
// exceptions into Python ones. No call releases the interpreter lock.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>
#include <stdexcept>

#include "chunking/chunker.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/tree_hash.hpp"
#include "metadata/file_metadata.hpp"
#include "platform/exception_state.hpp"
#include "safetensors/safetensors_layers.hpp"

namespace py = pybind11;

namespace {

// A copy of `e` carrying `text`: of the same leaf type of <stdexcept>, or else
// a runtime_error, so that pybind11's translator maps it to the Python type it
// would have chosen for `e`.
template <class... StandardTypes>
std::exception_ptr same_kind(const std::exception& e, const std::string& text) {
    std::exception_ptr copy;
    (void)((dynamic_cast<const StandardTypes*>(&e) != nullptr &&
            (copy = std::make_exception_ptr(StandardTypes(text)), true)) ||
           ...);
    return copy ? copy : std::make_exception_ptr(std::runtime_error(text));
}

// Messages quote paths as the caller's bytes, which need not be UTF-8 (and a
// JSON parse error quotes the offending header bytes). pybind11's default
// translator would then raise UnicodeDecodeError instead of the real error, so
// such a message is decoded with backslash escapes, and the default translator
// is handed a copy of the exception with that text; it alone picks Python
// types. (The core writes a zero byte inside a message as \x00, so what()
// holds the whole message.)
void translate_non_utf8_messages(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        // A Python object that could not be allocated while the result was
        // built leaves the interpreter's MemoryError pending, and pybind11
        // reports it as RuntimeError ("Could not allocate dict object!") from
        // that MemoryError. Out of memory is MemoryError: it is left to raise.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        const std::string_view what = e.what();
        const auto length = static_cast<Py_ssize_t>(what.size());
        PyObject* strict = PyUnicode_DecodeUTF8(what.data(), length, "strict");
        if (strict != nullptr) {
            Py_DECREF(strict);
            throw;
        }
        PyErr_Clear();
        const auto escaped =
            py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(what.data(), length, "backslashreplace"));
        if (!escaped) throw py::error_already_set();
        py::detail::translate_exception(
            same_kind<std::domain_error, std::invalid_argument, std::length_error, std::out_of_range,
                      std::range_error, std::overflow_error, std::underflow_error>(e, std::string(escaped)));
    }
}

// The result lists are built on the calling thread after the work, one dict
// per chunk or tensor, where no worker can share the cost: their keys are
// made once per list and the dicts filled item by item, several times
// cheaper than pybind11's keyword-argument dicts.
struct ResultKeys {
    py::str name{"name"}, hash{"hash"}, size{"size"}, offset{"offset"};
};

py::dict to_dict(const vornak::ChunkResult& c, const ResultKeys& keys) {
    py::dict d;
    d[keys.hash] = py::str(c.hash);
    d[keys.size] = py::int_(c.size);
    d[keys.offset] = py::int_(c.offset);
    return d;
}

py::dict to_dict(const vornak::LayerResult& l, const ResultKeys& keys) {
    py::dict d;
    d[keys.name] = py::cast(l.name);  // the same conversion as every other string result
    d[keys.hash] = py::str(l.hash);
    d[keys.size] = py::int_(l.size);
    d[keys.offset] = py::int_(l.offset);
    return d;
}

template <class Record>
py::list to_list(const std::vector<Record>& records) {
    const ResultKeys keys;
    py::list out(records.size());
    for (size_t i = 0; i < records.size(); ++i) out[i] = to_dict(records[i], keys);
    return out;
}

py::dict metadata_to_dict(const vornak::FileMetadata& m) {
    py::dict d;
    d["exists"] = m.exists;
    d["size"] = m.size;
    d["mtime_ns"] = m.mtime_ns;
    return d;
}

// Each call first reserves the calling thread's exception state (see
// exception_state.hpp), while memory is still there.
using ReservesExceptionState = py::call_guard<vornak::ExceptionStateReserved>;

// The poll hook of the long calls: runs the interpreter's signal handlers on
// the calling thread, which holds the interpreter lock throughout. A handler
// that raises (Ctrl-C's KeyboardInterrupt, or the user's own exception) cancels
// the call, and that very exception reaches the caller.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(vornak_core, m) {
    py::register_local_exception_translator(translate_non_utf8_messages);
    m.doc() = "vornak_core: the native performance core of the vornak content-addressed model store";

    const auto hash_file = [](const std::string& path) {
        return vornak::hash_file_sequential(path, vornak::os_file_access(), check_signals);
    };
    m.def("hash_file", hash_file, ReservesExceptionState(), py::arg("path"),
          "Canonical whole-file SHA-256 (content-addressing object id)");
    m.def(
        "hash_file_tree",
        [](const std::string& path, unsigned int chunk_size, int num_threads) {
            return vornak::hash_file_parallel(path, chunk_size, num_threads, vornak::os_file_access(), check_signals);
        },
        ReservesExceptionState(), py::arg("path"),
          py::arg("chunk_size") = 8388608u, py::arg("num_threads") = 0,
          "Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)");
    m.def("hash_file_sequential", hash_file, ReservesExceptionState(), py::arg("path"),
          "Compute standard sequential SHA-256 hash of a file");
    m.def("hash_bytes", &vornak::hash_bytes, ReservesExceptionState(), py::arg("data"), "Compute SHA-256 hash of byte string");
    m.def("compare_metadata", &vornak::compare_metadata, ReservesExceptionState(), py::arg("path"), py::arg("expected_size"),
          py::arg("expected_mtime_ns"), "Fast comparison of file size and modification time");
    m.def(
        "get_file_metadata",
        [](const std::string& path) { return metadata_to_dict(vornak::get_file_metadata(path)); },
        ReservesExceptionState(), py::arg("path"), "Get file size and modification time (nanoseconds)");
    m.def(
        "split_and_hash_safetensors",
        [](const std::string& path) {
            return to_list(vornak::split_and_hash_safetensors(path, vornak::os_file_access(), check_signals));
        },
        ReservesExceptionState(), py::arg("path"), "Parse and hash Safetensors layers");
    m.def(
        "chunk_and_hash_file",
        [](const std::string& path, uint64_t min_chunk, uint64_t avg_chunk, uint64_t max_chunk) {
            return to_list(vornak::chunk_and_hash_file(path, min_chunk, avg_chunk, max_chunk, vornak::os_file_access(),
                                                       check_signals));
        },
        ReservesExceptionState(), py::arg("path"), py::arg("min_chunk") = 524288ull, py::arg("avg_chunk") = 2097152ull,
        py::arg("max_chunk") = 8388608ull,
        "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. "
        "Format-agnostic dedup for opaque checkpoint files (.pt/.pth/.ckpt). "
        "Returns [{hash, size, offset}] in file order.");
}
