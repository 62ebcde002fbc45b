#pragma once
// The command groups of the command layer, each added to the table by its own file.
#include "ipc/dispatcher.h"

namespace zorq::ipc {

// run_graph, stop_graph, graph_running, validate_graph, grab_frame, set_node_param, node_command,
// read_graph_file, write_graph_file, save_project.
void add_graph_commands(CommandTable& table);
// node_registry.
void add_registry_commands(CommandTable& table);
// dropped_blocks, save_export, picture_thumbnail, dialog_start.
void add_file_commands(CommandTable& table);
// zorq_folders, show_data_folder, show_datasets_folder, show_dataset_folder, show_recipes_folder, restart_app, stop_training,
// data_move_status.
void add_system_commands(CommandTable& table);

// probe_pixel, probe_area.
void add_probe_commands(CommandTable& table);
// chain_save, chains_list, chain_delete.
void add_chain_commands(CommandTable& table);

// discover_cameras.
void add_camera_commands(CommandTable& table);
// model_catalog, install_model, cancel_model_install, uninstall_model.
void add_model_catalog_commands(CommandTable& table);
// models_list, model_problems.
void add_model_choice_commands(CommandTable& table);
// import_onnx_model, onnx_guess, hub_look, hub_import.
void add_model_import_commands(CommandTable& table);

// dataset_open, dataset_thumbnail, dataset_image, folder_pictures, dataset_save_labels,
// dataset_set_verdicts, dataset_remove, dataset_set_classes, dataset_rename_class.
void add_dataset_commands(CommandTable& table);
// dataset_import_yolo, dataset_split, dataset_summary.
void add_dataset_import_commands(CommandTable& table);
// inspection_summary, inspection_image.
void add_inspection_log_commands(CommandTable& table);
// evaluation_read, detection_results_read, evaluation_image, save_comparison.
void add_evaluation_commands(CommandTable& table);

// train_classifier, embedding_map.
void add_classifier_commands(CommandTable& table);
// train_anomaly, train_anomaly_folder, train_anomaly_dataset, heatmap_check, anomaly_scan_folder,
// anomaly_combine, set_product_borders.
void add_anomaly_commands(CommandTable& table);
// training_curves, augment_preview.
void add_training_view_commands(CommandTable& table);
// train_detector, detector_training_status.
void add_detector_training_commands(CommandTable& table);
// recipes_list, run_recipe, confirm_recipe_script, train_cnn_classifier.
void add_recipe_commands(CommandTable& table);
// kaggle_status, kaggle_save, kaggle_remove, downloaded_datasets, delete_downloaded_dataset.
void add_kaggle_commands(CommandTable& table);

// Every group above.
void add_standard_commands(CommandTable& table);

}  // namespace zorq::ipc
