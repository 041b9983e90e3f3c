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

py::dict engine_extract_page(lumo::OcrEngine& engine, const std::string& filepath,
                             const std::string& lang, bool save_annotated,
                             const std::string& annotated_path) {
  return page_to_python(engine.extract_page(filepath, lang, save_annotated, annotated_path));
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
