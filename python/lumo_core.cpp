// The Python module _lumo_core: argument conversion, result conversion and docstrings
// over lumo::OcrEngine. Everything runs with the interpreter lock held.
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "lumo/engine.h"

namespace py = pybind11;

namespace {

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

// extract_page's answer: a dict, so that page-level entries can sit beside "lines".
py::dict page_to_python(const std::vector<lumo::OcrResult>& results) {
  py::list lines;
  for (const lumo::OcrResult& result : results) {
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
  py::dict page;
  page["lines"] = lines;
  return page;
}

py::dict engine_extract_page(lumo::OcrEngine& engine, const std::string& filepath,
                             const std::string& lang, bool save_annotated,
                             const std::string& annotated_path) {
  return page_to_python(engine.extract(filepath, lang, save_annotated, annotated_path));
}

py::object engine_extract(lumo::OcrEngine& engine, const std::string& filepath,
                          const std::string& lang, bool save_annotated,
                          const std::string& annotated_path, bool return_dict) {
  return to_python(engine.extract(filepath, lang, save_annotated, annotated_path), return_dict);
}

py::object extract_text_cpp(const std::string& filepath, const std::string& weights_dir,
                            bool save_annotated, const std::string& annotated_path,
                            const std::string& lang, bool return_dict) {
  if (!singleton_engine || weights_dir != singleton_weights_dir) {
    auto replacement = std::make_unique<lumo::OcrEngine>(weights_dir);
    singleton_engine = std::move(replacement);
    singleton_weights_dir = weights_dir;
  }
  return to_python(singleton_engine->extract(filepath, lang, save_annotated, annotated_path),
                   return_dict);
}

}  // namespace

PYBIND11_MODULE(_lumo_core, m) {
  m.doc() = "LUMO OCR engine with ONNX Runtime backend";

  py::class_<lumo::OcrEngine>(m, "OcrEngine",
                              "Unified OCR pipeline: Detection \u2192 Classification \u2192 "
                              "Recognition.\n"
                              "\n"
                              "Args:\n"
                              "    weights_dir (str): directory containing all .onnx and "
                              "vocab.json files.\n")
      .def(py::init<const std::string&>(), py::arg("weights_dir"))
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
           "    dict: {'lines': [{'text', 'confidence', 'box', 'block', 'paragraph'}, ...]}\n"
           "    in reading order. Columns are read one after the other, left to right;\n"
           "    'block' and 'paragraph' count from 0 in reading order over the page.\n");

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
