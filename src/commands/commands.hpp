/*
 * Declares the command handlers under one signature: the parsed arguments and the shared
 * CommandContext go in, and an Outcome comes out, holding either the JSON answer or an Error.
 * Handlers that ignore an argument leave it unnamed. Commands that belong together share state
 * through the context, as the budget's plan and apply do through context.last_scan.
 */
#pragma once

#include "commands/registry.hpp"

namespace corvane {

// The bodies of the command table's rows, grouped by the module that owns them.
Outcome cmd_scan_all(const Args&, CommandContext&);
Outcome cmd_get_disk_usage(const Args&, CommandContext&);
Outcome cmd_get_stores(const Args&, CommandContext&);

// cmd_platform_name always answers "linux", while the other handlers here reach the desktop
// through context.desktop; with a HeadlessDesktop, cmd_pick_folder answers null.
Outcome cmd_platform_name(const Args&, CommandContext&);
Outcome cmd_reveal_in_finder(const Args&, CommandContext&);
Outcome cmd_open_external(const Args&, CommandContext&);
Outcome cmd_save_report(const Args&, CommandContext&);
Outcome cmd_export_report(const Args&, CommandContext&);
Outcome cmd_check_update(const Args&, CommandContext&);
Outcome cmd_pick_folder(const Args&, CommandContext&);

Outcome cmd_get_custom_paths(const Args&, CommandContext&);
Outcome cmd_add_custom_path(const Args&, CommandContext&);
Outcome cmd_remove_custom_path(const Args&, CommandContext&);

Outcome cmd_get_preferences(const Args&, CommandContext&);
Outcome cmd_set_preferences(const Args&, CommandContext&);

Outcome cmd_move_to_trash(const Args&, CommandContext&);
Outcome cmd_scan_trash(const Args&, CommandContext&);
Outcome cmd_set_aside_trash_log(const Args&, CommandContext&);
Outcome cmd_restore_from_trash(const Args&, CommandContext&);
Outcome cmd_delete_permanently(const Args&, CommandContext&);
Outcome cmd_move_models_to_trash(const Args&, CommandContext&);
Outcome cmd_restore_many_from_trash(const Args&, CommandContext&);
Outcome cmd_delete_many_permanently(const Args&, CommandContext&);

Outcome cmd_pick_move_destination_folder(const Args&, CommandContext&);
Outcome cmd_move_models_to_external(const Args&, CommandContext&);
Outcome cmd_move_models_apart(const Args&, CommandContext&);
Outcome cmd_move_to_external(const Args&, CommandContext&);
Outcome cmd_get_move_log(const Args&, CommandContext&);
Outcome cmd_move_back(const Args&, CommandContext&);
Outcome cmd_set_aside_move_log(const Args&, CommandContext&);

Outcome cmd_find_store_waste(const Args&, CommandContext&);
Outcome cmd_prune_store_waste(const Args&, CommandContext&);

Outcome cmd_find_duplicates(const Args&, CommandContext&);
Outcome cmd_link_duplicates(const Args&, CommandContext&);
Outcome cmd_verify_models(const Args&, CommandContext&);

Outcome cmd_get_last_scan(const Args&, CommandContext&);
Outcome cmd_get_freed_total(const Args&, CommandContext&);
Outcome cmd_forget_move_destination(const Args&, CommandContext&);
Outcome cmd_set_unused_months(const Args&, CommandContext&);

Outcome cmd_pin_models(const Args&, CommandContext&);
// cmd_plan_budget keeps a fresh scan as context.last_scan when there is none, and
// cmd_apply_budget_plan resolves its planItems ids against that list, so planning comes first;
// apply checks pins, breaking users and risk again before moving or trashing.
Outcome cmd_plan_budget(const Args&, CommandContext&);
Outcome cmd_apply_budget_plan(const Args&, CommandContext&);

}  // namespace corvane
