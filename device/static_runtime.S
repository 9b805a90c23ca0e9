// Static tile runtime.
//
// Every routine sits in its own section so that the linker keeps only what a
// tile reaches. Each body starts with its native word: the simulated device
// runs the routine as a host model. The patch points are real setzi words
// whose 20-bit immediates packaging rewrites per tile; they follow the native
// name of the routine that reads them, in a fixed order, so that the host
// model finds the patched values right behind its name.

// Entry: the tile's entry stub jumps here. The six patch points below are
// read in this order; m0 then holds the generated program's base.
    .section .text.vrk_stack_static_start,"ax",4
    .global vrk_stack_static_start
    .type vrk_stack_static_start, @function
vrk_stack_static_start:
    .native vrk_stack_static_start
    .global vrk_stack_static_program_address
vrk_stack_static_program_address:
    setzi m0, 0
    .global vrk_stack_static_worker_sync_context_base
vrk_stack_static_worker_sync_context_base:
    setzi m1, 0
    .global vrk_stack_static_worker_base
vrk_stack_static_worker_base:
    setzi m2, 0
    .global vrk_stack_static_prng_seed_base
vrk_stack_static_prng_seed_base:
    setzi m3, 0
    .global vrk_stack_static_host_staging_address
vrk_stack_static_host_staging_address:
    setzi m4, 0
    .global vrk_stack_static_completion_address
vrk_stack_static_completion_address:
    setzi m5, 0
    br m0

// End of the generated program: publishes the completion word and parks the
// tile.
    .section .text.vrk_stack_static_complete,"ax",4
    .global vrk_stack_static_complete
    .type vrk_stack_static_complete, @function
vrk_stack_static_complete:
    .native vrk_stack_static_complete
    br m10

// Runs a run of active host phases.
    .section .text.vrk_stack_static_host_run,"ax",4
    .global vrk_stack_static_host_run
    .type vrk_stack_static_host_run, @function
vrk_stack_static_host_run:
    .native vrk_stack_static_host_run
    br m10

// Runs a run of inactive host phases.
    .section .text.vrk_stack_static_repeat_call,"ax",4
    .global vrk_stack_static_repeat_call
    .type vrk_stack_static_repeat_call, @function
vrk_stack_static_repeat_call:
    .native vrk_stack_static_repeat_call
    br m10

// Barrier of the six worker threads.
    .section .text.vrk_stack_static_worker_barrier,"ax",4
    .global vrk_stack_static_worker_barrier
    .type vrk_stack_static_worker_barrier, @function
vrk_stack_static_worker_barrier:
    .native vrk_stack_static_worker_barrier
    br m10

// Executes a compact exchange/compute run.
    .section .text.vrk_stack_static_exchange_compute_run,"ax",4
    .global vrk_stack_static_exchange_compute_run
    .type vrk_stack_static_exchange_compute_run, @function
vrk_stack_static_exchange_compute_run:
    .native vrk_stack_static_exchange_compute_run
    br m10

// Applies a template instance's patch to the template's stored record.
    .section .text.vrk_stack_static_template_patch,"ax",4
    .global vrk_stack_static_template_patch
    .type vrk_stack_static_template_patch, @function
vrk_stack_static_template_patch:
    .native vrk_stack_static_template_patch
    br m10

// Stores a cycle sample; its patch point carries the worker base.
    .section .text.vrk_stack_static_sample_cycle,"ax",4
    .global vrk_stack_static_sample_cycle
    .type vrk_stack_static_sample_cycle, @function
vrk_stack_static_sample_cycle:
    .native vrk_stack_static_sample_cycle
    .global vrk_stack_static_sample_worker_base
vrk_stack_static_sample_worker_base:
    setzi m2, 0
    br m10

// Stores the next cycle sample; its patch point carries the worker base.
    .section .text.vrk_stack_static_sample_cycle_next,"ax",4
    .global vrk_stack_static_sample_cycle_next
    .type vrk_stack_static_sample_cycle_next, @function
vrk_stack_static_sample_cycle_next:
    .native vrk_stack_static_sample_cycle_next
    .global vrk_stack_static_sample_next_worker_base
vrk_stack_static_sample_next_worker_base:
    setzi m2, 0
    br m10
