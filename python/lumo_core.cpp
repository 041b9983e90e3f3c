// The Python module _lumo_core: argument conversion, result conversion and docstrings
// over lumo::OcrEngine. Everything runs with the interpreter lock held.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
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

std::unique_ptr<lumo::OcrEngine> make_engine(const FsPath& weights_dir, uint64_t max_image_pixels) {
  auto engine = std::make_unique<lumo::OcrEngine>(weights_dir.bytes, max_image_pixels);
  engine->set_interrupt_check(raise_pending_signals);
  return engine;
}

// The engine behind extract_text_cpp, kept for the life of the process and replaced
// when it is asked for another weights directory (compared as exact strings).
std::unique_ptr<lumo::OcrEngine> singleton_engine;
std::string singleton_weights_dir;

py::object to_python(const std::vector<lumo::OcrResult>& results, bool return_dict) {
  py::list out;
  for (const lumo::OcrResult& result : results) {
    py::str text(result.text);  // strict UTF-8 decoding
    if (!return_dict) {
      out.append(text);
      continue;
    }
    py::list box;
    for (const cv::Point& p : result.box) box.append(py::make_tuple(p.x, p.y));
    py::dict line;
    line["text"] = text;
    line["confidence"] = py::float_(static_cast<double>(result.confidence));
    line["box"] = box;
    out.append(line);
  }
  return std::move(out);
}

// extract_page's answer: the page-level decisions beside "lines", each line with its
// place in the layout.
py::dict page_to_python(const lumo::PageReading& page) {
  py::list lines;
  for (const lumo::OcrResult& result : page.lines) {
    py::list box;
    for (const cv::Point& p : result.box) box.append(py::make_tuple(p.x, p.y));
    py::dict line;
    line["text"] = py::str(result.text);
    line["confidence"] = py::float_(static_cast<double>(result.confidence));
    line["box"] = box;
    line["block"] = py::int_(result.block);
    line["paragraph"] = py::int_(result.paragraph);
    lines.append(line);
  }
  py::dict out;
  out["lines"] = lines;
  out["rotation"] = py::int_(page.rotation_deg);
  out["detection_scale"] = py::float_(static_cast<double>(page.detection_scale));
  out["border_added"] = py::bool_(page.border_added);
  return out;
}

py::dict engine_extract_page(lumo::OcrEngine& engine, const FsPath& filepath,
                             const std::string& lang, bool save_annotated,
                             const FsPath& annotated_path) {
  return page_to_python(
      engine.extract_page(filepath.bytes, lang, save_annotated, annotated_path.bytes));
}

py::object engine_extract(lumo::OcrEngine& engine, const FsPath& filepath,
                          const std::string& lang, bool save_annotated,
                          const FsPath& annotated_path, bool return_dict) {
  return to_python(engine.extract(filepath.bytes, lang, save_annotated, annotated_path.bytes),
                   return_dict);
}

py::object extract_text_cpp(const FsPath& filepath, const FsPath& weights_dir,
                            bool save_annotated, const FsPath& annotated_path,
                            const std::string& lang, bool return_dict) {
  if (!singleton_engine || weights_dir.bytes != singleton_weights_dir) {
    auto replacement = make_engine(weights_dir, lumo::kDefaultMaxImagePixels);
    singleton_engine = std::move(replacement);
    singleton_weights_dir = weights_dir.bytes;
  }
  return to_python(
      singleton_engine->extract(filepath.bytes, lang, save_annotated, annotated_path.bytes),
      return_dict);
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
                              "pixels (width x height).\n")
      .def(py::init(&make_engine), py::arg("weights_dir"),
           py::arg("max_image_pixels") = lumo::kDefaultMaxImagePixels)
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
      .def("extract_page", &engine_extract_page, py::arg("filepath"), py::arg("lang") = "vi",
           py::arg("save_annotated") = false, py::arg("annotated_path") = "",
           "Read an image file and return its lines with their place in the page layout.\n"
           "\n"
           "Args:\n"
           "    filepath (str): path to input image.\n"
           "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
           "    save_annotated (bool): write annotated image alongside input.\n"
           "    annotated_path (str): custom path for annotated image.\n"
           "\n"
           "Returns:\n"
           "    dict: {'lines': [{'text', 'confidence', 'box', 'block', 'paragraph'}, ...],\n"
           "    'rotation', 'detection_scale', 'border_added'}. Lines come in the upright\n"
           "    page's reading order: columns one after the other, left to right; 'block'\n"
           "    and 'paragraph' count from 0 in reading order over the page. 'rotation' is\n"
           "    0, 90, 180 or 270, how far the page was turned clockwise; boxes are in the\n"
           "    image's pixels, corners clockwise from the text's own top-left.\n"
           "    'detection_scale' is model pixels per image pixel; 'border_added' tells\n"
           "    that text near the edge was detected with a border added.\n");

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
