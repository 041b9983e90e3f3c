// The Python module _lumo_core: argument conversion, result conversion and docstrings
// over lumo::OcrEngine. The interpreter lock is held only while arguments and results
// are converted; the engine's work runs without it, one call at a time per engine.
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "lumo/engine.h"

namespace py = pybind11;

namespace {

// A file-system path as the operating system sees it: the bytes os.fsencode gives for
// a str (so names os.listdir returns with surrogate escapes come back as they were on
// disk), a bytes object as it is, or the os.fspath of a path-like object.
struct FsPath {
  std::string bytes;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<FsPath> {
  PYBIND11_TYPE_CASTER(FsPath, const_name("Union[str, bytes, os.PathLike]"));

  bool load(handle source, bool) {
    object path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;  // not a path: pybind11 raises its TypeError
    }
    if (PyUnicode_Check(path.ptr())) {
      // Fails only for a str that no file name can hold (a lone surrogate outside the
      // escapes of undecodable bytes): its UnicodeEncodeError is raised as it is.
      path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
      if (!path) throw error_already_set();
    }
    value.bytes.assign(PyBytes_AS_STRING(path.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
    return true;
  }

  static handle cast(const FsPath& path, return_value_policy, handle) {
    return PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(),
                                            static_cast<Py_ssize_t>(path.bytes.size()));
  }
};

}  // namespace pybind11::detail

namespace {

// Sets a Python error whose text is `message` decoded as UTF-8 with every invalid byte
// written as \xNN, so that no message is lost (file names and model texts may hold
// any bytes; a strict decoding would leave an exception without text).
void set_error(PyObject* type, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "backslashreplace");
  if (text == nullptr) return;  // the decoding's own error (memory) stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// The standard translation of pybind11 (same Python types), with escaped texts. Python
// errors and pybind11's own exceptions go on to its default translator.
void translate_exception(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::domain_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    set_error(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  }
}

// The engine's interrupt check: runs the Python signal handlers, so that Ctrl-C
// (KeyboardInterrupt) ends a long call between two stages. It takes the interpreter
// lock itself, as the engine may one day work without it.
void raise_pending_signals() {
  py::gil_scoped_acquire lock;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

std::unique_ptr<lumo::OcrEngine> make_engine(const FsPath& weights_dir, uint64_t max_image_pixels,
                                             bool int8, long long threads) {
  if (threads < 0) {
    throw py::value_error("threads must be 0 (all processors) or more, got " +
                          std::to_string(threads));
  }
  auto engine = std::make_unique<lumo::OcrEngine>(weights_dir.bytes, max_image_pixels, int8,
                                                  static_cast<std::size_t>(threads));
  engine->set_interrupt_check(raise_pending_signals);
  return engine;
}

// The engine behind extract_text_cpp, kept for the life of the process and replaced
// when it is asked for another weights directory (compared as exact strings). A call
// holds its own reference for as long as it runs, so a replacement made by another
// thread meanwhile never frees the engine under it.
struct ModuleEngine {
  std::mutex mutex;  // guards both members; never held while waiting for the GIL
  std::shared_ptr<lumo::OcrEngine> engine;
  std::string weights_dir;
};
ModuleEngine module_engine;

// Names that stand for an image in memory in the engine's messages.
const char* const kBytesName = "<bytes>";
const char* const kPixelsName = "<pixels>";

// An image handed to extract_image, checked while the interpreter lock is held. The
// buffer stays exported (and so its memory in place) until this object is destroyed,
// which happens with the lock held again; the pixels are copied without the lock.
struct MemoryImage {
  std::unique_ptr<py::buffer_info> buffer;
  bool encoded = false;  // a 1-D buffer of bytes: an encoded image file
  // Viewed as rows x columns x channels, with the strides of each in bytes.
  py::ssize_t height = 1, width = 0, channels = 1;
  py::ssize_t row_stride = 0, column_stride = 0, channel_stride = 1;
};

std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The struct format of one unsigned byte, with or without a byte-order mark.
bool is_uint8_format(const std::string& format) {
  std::string code = format;
  if (!code.empty() && std::string("@=<>!").find(code.front()) != std::string::npos) {
    code.erase(0, 1);
  }
  return code == "B";
}

MemoryImage inspect_image(const py::object& image) {
  if (!PyObject_CheckBuffer(image.ptr())) {
    throw py::type_error(
        "image must be the bytes of an image file (bytes, bytearray, memoryview) or an "
        "object with the buffer protocol holding uint8 pixels, got " +
        std::string(Py_TYPE(image.ptr())->tp_name));
  }
  MemoryImage source;
  // Strides requested: a non-contiguous array is read where it lies.
  source.buffer =
      std::make_unique<py::buffer_info>(py::reinterpret_borrow<py::buffer>(image).request());
  const py::buffer_info& info = *source.buffer;
  const std::string found = "shape " + shape_text(info.shape) + " of format '" + info.format +
                            "' (" + std::to_string(info.itemsize) + " bytes per item)";
  if (info.ndim == 1) {
    if (info.itemsize != 1) {
      throw py::value_error("the encoded bytes of an image file must be a buffer of single "
                            "bytes, got " + found);
    }
    source.encoded = true;
    source.width = info.shape[0];
    source.column_stride = info.strides[0];
    return source;
  }
  const bool known_shape =
      info.ndim == 2 || (info.ndim == 3 && (info.shape[2] == 3 || info.shape[2] == 4));
  if (!known_shape) {
    throw py::value_error("image pixels must have shape (H, W), (H, W, 3) or (H, W, 4), got " +
                          found);
  }
  if (info.itemsize != 1 || !is_uint8_format(info.format)) {
    throw py::value_error("image pixels must be uint8 (buffer format 'B'), got " + found);
  }
  if (info.shape[0] == 0 || info.shape[1] == 0) {
    throw py::value_error("image pixels must not be empty, got " + found);
  }
  if (info.shape[0] > INT_MAX || info.shape[1] > INT_MAX) {
    throw py::value_error("image pixels must have sides of at most " + std::to_string(INT_MAX) +
                          " pixels, got " + found);
  }
  source.height = info.shape[0];
  source.width = info.shape[1];
  source.row_stride = info.strides[0];
  source.column_stride = info.strides[1];
  if (info.ndim == 3) {
    source.channels = info.shape[2];
    source.channel_stride = info.strides[2];
  }
  return source;
}

// The encoded bytes, copied: the decoder must see one fixed snapshot even if another
// thread writes to a bytearray meanwhile (its header is checked before it is decoded).
std::vector<unsigned char> copy_bytes(const MemoryImage& source) {
  const auto* start = static_cast<const unsigned char*>(source.buffer->ptr);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(source.width));
  if (source.column_stride == 1) {
    std::memcpy(bytes.data(), start, bytes.size());
  } else {
    for (py::ssize_t i = 0; i < source.width; ++i) {
      bytes[static_cast<std::size_t>(i)] = start[i * source.column_stride];
    }
  }
  return bytes;
}

// Over white paper: a transparent background (often black under its alpha) must not
// hide dark text.
unsigned char over_white(unsigned value, unsigned alpha) {
  return static_cast<unsigned char>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// The pixels as a new 8-bit page: grey as grey (the engine reads it as its
// three-channel copy, in a third of the time), R, G, B (or B, G, R with `bgr`) reordered
// to B, G, R, RGBA (BGRA) laid over white. Any strides, negative ones included.
cv::Mat to_page(const MemoryImage& source, bool bgr) {
  const auto* start = static_cast<const unsigned char*>(source.buffer->ptr);
  if (source.channels == 1) {
    cv::Mat grey(static_cast<int>(source.height), static_cast<int>(source.width), CV_8UC1);
    for (py::ssize_t y = 0; y < source.height; ++y) {
      auto* out = grey.ptr<unsigned char>(static_cast<int>(y));
      const unsigned char* row = start + y * source.row_stride;
      for (py::ssize_t x = 0; x < source.width; ++x) out[x] = row[x * source.column_stride];
    }
    return grey;
  }
  cv::Mat page(static_cast<int>(source.height), static_cast<int>(source.width), CV_8UC3);
  const py::ssize_t blue = bgr ? 0 : 2;
  const py::ssize_t red = bgr ? 2 : 0;
  for (py::ssize_t y = 0; y < source.height; ++y) {
    auto* out = page.ptr<cv::Vec3b>(static_cast<int>(y));
    const unsigned char* row = start + y * source.row_stride;
    for (py::ssize_t x = 0; x < source.width; ++x) {
      const unsigned char* pixel = row + x * source.column_stride;
      const unsigned char b = pixel[blue * source.channel_stride];
      const unsigned char g = pixel[source.channel_stride];
      const unsigned char r = pixel[red * source.channel_stride];
      if (source.channels == 3) {
        out[x] = cv::Vec3b(b, g, r);
      } else {
        const unsigned alpha = pixel[3 * source.channel_stride];
        out[x] = cv::Vec3b(over_white(b, alpha), over_white(g, alpha), over_white(r, alpha));
      }
    }
  }
  return page;
}

py::list box_to_python(const std::vector<cv::Point>& box) {
  py::list out;
  for (const cv::Point& p : box) out.append(py::make_tuple(p.x, p.y));
  return out;
}

// A line's dict: text, confidence, box and its words, each with the same three keys.
py::dict line_to_python(const lumo::OcrResult& result) {
  py::list words;
  for (const lumo::WordBox& word : result.words) {
    py::dict entry;
    entry["text"] = py::str(word.text);
    entry["confidence"] = py::float_(static_cast<double>(word.confidence));
    entry["box"] = box_to_python(word.box);
    words.append(entry);
  }
  py::dict line;
  line["text"] = py::str(result.text);
  line["confidence"] = py::float_(static_cast<double>(result.confidence));
  line["box"] = box_to_python(result.box);
  line["words"] = words;
  return line;
}

py::object to_python(const std::vector<lumo::OcrResult>& results, bool return_dict) {
  py::list out;
  for (const lumo::OcrResult& result : results) {
    py::str text(result.text);  // strict UTF-8 decoding
    if (!return_dict) {
      out.append(text);
      continue;
    }
    out.append(line_to_python(result));
  }
  return std::move(out);
}

// extract_page's answer: the page-level decisions beside "lines", each line with its
// place in the layout.
py::dict page_to_python(const lumo::PageReading& page) {
  py::list lines;
  for (const lumo::OcrResult& result : page.lines) {
    py::dict line = line_to_python(result);
    line["block"] = py::int_(result.block);
    line["paragraph"] = py::int_(result.paragraph);
    lines.append(line);
  }
  py::dict out;
  out["lines"] = lines;
  out["rotation"] = py::int_(page.rotation_deg);
  out["detection_scale"] = py::float_(static_cast<double>(page.detection_scale));
  out["border_added"] = py::bool_(page.border_added);
  out["width"] = py::int_(page.image_size.width);
  out["height"] = py::int_(page.image_size.height);
  return out;
}

py::dict engine_extract_page(lumo::OcrEngine& engine, const FsPath& filepath,
                             const std::string& lang, bool save_annotated,
                             const FsPath& annotated_path, std::size_t page_index) {
  lumo::PageReading page;
  {
    py::gil_scoped_release unlocked;
    page = engine.extract_document_page(filepath.bytes, page_index, lang, save_annotated,
                                        annotated_path.bytes);
  }
  return page_to_python(page);
}

std::size_t engine_page_count(const lumo::OcrEngine& engine, const FsPath& filepath) {
  py::gil_scoped_release unlocked;
  return engine.page_count(filepath.bytes);
}

py::object engine_extract(lumo::OcrEngine& engine, const FsPath& filepath,
                          const std::string& lang, bool save_annotated,
                          const FsPath& annotated_path, bool return_dict) {
  std::vector<lumo::OcrResult> lines;
  {
    py::gil_scoped_release unlocked;
    lines = engine.extract(filepath.bytes, lang, save_annotated, annotated_path.bytes);
  }
  return to_python(lines, return_dict);
}

// extract_image's reading as the page and its layout.
lumo::PageReading read_memory_image(lumo::OcrEngine& engine, const py::object& image,
                                    const std::string& lang, bool save_annotated,
                                    const FsPath& annotated_path, bool bgr) {
  if (save_annotated && annotated_path.bytes.empty()) {
    throw py::value_error(
        "annotated_path is required with save_annotated: an image in memory has no file "
        "beside which to write it");
  }
  const MemoryImage source = inspect_image(image);
  if (!source.encoded) {
    engine.check_image_size(static_cast<uint64_t>(source.width),
                            static_cast<uint64_t>(source.height), kPixelsName);
  }
  lumo::PageReading page;
  {
    py::gil_scoped_release unlocked;
    if (source.encoded) {
      page = engine.extract_page_encoded(copy_bytes(source), kBytesName, lang, save_annotated,
                                         annotated_path.bytes);
    } else {
      page = engine.extract_page_image(to_page(source, bgr), kPixelsName, lang, save_annotated,
                                       annotated_path.bytes);
    }
  }
  return page;
}

py::object engine_extract_image(lumo::OcrEngine& engine, const py::object& image,
                                const std::string& lang, bool save_annotated,
                                const FsPath& annotated_path, bool return_dict, bool bgr) {
  return to_python(read_memory_image(engine, image, lang, save_annotated, annotated_path, bgr).lines,
                   return_dict);
}

py::dict engine_extract_page_image(lumo::OcrEngine& engine, const py::object& image,
                                   const std::string& lang, bool save_annotated,
                                   const FsPath& annotated_path, bool bgr) {
  return page_to_python(read_memory_image(engine, image, lang, save_annotated, annotated_path, bgr));
}

py::object extract_text_cpp(const FsPath& filepath, const FsPath& weights_dir,
                            bool save_annotated, const FsPath& annotated_path,
                            const std::string& lang, bool return_dict) {
  std::shared_ptr<lumo::OcrEngine> engine;
  {
    const std::lock_guard<std::mutex> guard(module_engine.mutex);
    if (!module_engine.engine || weights_dir.bytes != module_engine.weights_dir) {
      module_engine.engine = make_engine(weights_dir, lumo::kDefaultMaxImagePixels, true, 0);
      module_engine.weights_dir = weights_dir.bytes;
    }
    engine = module_engine.engine;
  }
  std::vector<lumo::OcrResult> lines;
  {
    py::gil_scoped_release unlocked;
    lines = engine->extract(filepath.bytes, lang, save_annotated, annotated_path.bytes);
  }
  return to_python(lines, return_dict);
}

}  // namespace

PYBIND11_MODULE(_lumo_core, m) {
  m.doc() = "LUMO OCR engine with ONNX Runtime backend";
  py::register_exception_translator(&translate_exception);

  py::class_<lumo::OcrEngine>(m, "OcrEngine",
                              "Unified OCR pipeline: Detection \u2192 Classification \u2192 "
                              "Recognition.\n"
                              "\n"
                              "Args:\n"
                              "    weights_dir (str): directory containing all .onnx and "
                              "vocab.json files.\n"
                              "    max_image_pixels (int): largest image extract decodes, in "
                              "pixels (width x height).\n"
                              "    int8 (bool): open NAME.int8.onnx in place of NAME.onnx "
                              "where the directory has one.\n"
                              "    threads (int): processors a call keeps busy; 0 for all "
                              "this process may run on.\n")
      .def(py::init(&make_engine), py::arg("weights_dir"),
           py::arg("max_image_pixels") = lumo::kDefaultMaxImagePixels, py::arg("int8") = true,
           py::arg("threads") = 0)
      .def_property_readonly("threads", &lumo::OcrEngine::threads,
                             "Processors a call keeps busy: the constructor's threads, or "
                             "the processors this process could run on when it was 0.\n")
      .def_property_readonly("int8", &lumo::OcrEngine::int8,
                             "Whether NAME.int8.onnx is opened in place of NAME.onnx where "
                             "the weights directory has one.\n")
      .def_property("max_image_pixels", &lumo::OcrEngine::max_image_pixels,
                    &lumo::OcrEngine::set_max_image_pixels,
                    "Largest image extract decodes, in pixels (width x height); an image "
                    "whose header states more is refused before it is decoded.\n")
      .def("extract", &engine_extract, py::arg("filepath"), py::arg("lang") = "vi",
           py::arg("save_annotated") = false, py::arg("annotated_path") = "",
           py::arg("return_dict") = false,
           "Run the full OCR pipeline on an image file.\n"
           "\n"
           "Args:\n"
           "    filepath (str): path to input image.\n"
           "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
           "    save_annotated (bool): write annotated image alongside input.\n"
           "    annotated_path (str): custom path for annotated image.\n"
           "    return_dict (bool): if True return list of dicts with 'text', 'confidence', "
           "'box'; otherwise return list of strings.\n")
      .def("page_count", &engine_page_count, py::arg("filepath"),
           "Number of pages of an image file: those of a multi-page TIFF, 1 for any other\n"
           "format. Raises RuntimeError 'Cannot read image: <path>' for a file that is\n"
           "missing or not a regular file.\n")
      .def("extract_page", &engine_extract_page, py::arg("filepath"), py::arg("lang") = "vi",
           py::arg("save_annotated") = false, py::arg("annotated_path") = "",
           py::arg("page") = 0,
           "Read an image file and return its lines with their place in the page layout.\n"
           "\n"
           "Args:\n"
           "    filepath (str): path to input image.\n"
           "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
           "    save_annotated (bool): write annotated image alongside input.\n"
           "    annotated_path (str): custom path for annotated image.\n"
           "    page (int): the page to read, counted from 0: a page of a multi-page TIFF\n"
           "        (see page_count); other formats have page 0 only. IndexError past the\n"
           "        last page.\n"
           "\n"
           "Returns:\n"
           "    dict: {'lines': [{'text', 'confidence', 'box', 'words', 'block',\n"
           "    'paragraph'}, ...], 'rotation', 'detection_scale', 'border_added', 'width',\n"
           "    'height'}. 'words' lists the line's words as {'text', 'confidence', 'box'}.\n"
           "    Lines come in the upright page's reading order: columns one after the\n"
           "    other, left to right; 'block' and 'paragraph' count from 0 in reading order\n"
           "    over the page. 'rotation' is\n"
           "    0, 90, 180 or 270, how far the page was turned clockwise; boxes are in the\n"
           "    image's pixels, corners clockwise from the text's own top-left.\n"
           "    'detection_scale' is model pixels per image pixel; 'border_added' tells\n"
           "    that text near the edge was detected with a border added; 'width' and\n"
           "    'height' are the image's size in pixels.\n")
      .def("extract_page_image", &engine_extract_page_image, py::arg("image"),
           py::arg("lang") = "vi", py::arg("save_annotated") = false,
           py::arg("annotated_path") = "", py::arg("bgr") = false,
           "extract_page for an image held in memory: the arguments of extract_image\n"
           "(without return_dict), the answer of extract_page.\n")
      .def("extract_image", &engine_extract_image, py::arg("image"), py::arg("lang") = "vi",
           py::arg("save_annotated") = false, py::arg("annotated_path") = "",
           py::arg("return_dict") = false, py::arg("bgr") = false,
           "Run the full OCR pipeline on an image held in memory.\n"
           "\n"
           "Args:\n"
           "    image: the encoded bytes of an image file (bytes, bytearray, memoryview), or\n"
           "        any object with the buffer protocol holding uint8 pixels of shape\n"
           "        (H, W) grey, (H, W, 3) R, G, B or (H, W, 4) R, G, B, A (laid over white),\n"
           "        such as a numpy array or the memoryview of one.\n"
           "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
           "    save_annotated (bool): write an annotated image to annotated_path.\n"
           "    annotated_path (str): path for the annotated image; required with\n"
           "        save_annotated.\n"
           "    return_dict (bool): if True return list of dicts with 'text', 'confidence', "
           "'box', 'words' (each word a dict with 'text', 'confidence', 'box'); otherwise\n"
           "        return list of strings.\n"
           "    bgr (bool): pixels are B, G, R (B, G, R, A) as OpenCV holds them.\n");

  m.def("extract_text_cpp", &extract_text_cpp, py::arg("filepath"), py::arg("weights_dir"),
        py::arg("save_annotated") = false, py::arg("annotated_path") = "",
        py::arg("lang") = "vi", py::arg("return_dict") = false,
        "Run OCR using the module-level singleton engine.\n"
        "\n"
        "Args:\n"
        "    filepath (str): path to input image.\n"
        "    weights_dir (str): directory containing model weights.\n"
        "    save_annotated (bool): write annotated image.\n"
        "    annotated_path (str): custom annotated image path.\n"
        "    lang (str): 'vi' or 'en'.\n"
        "    return_dict (bool): return structured dicts instead of plain strings.\n");
}
