// FP16 bias add on C16 GEMM output blocks.

// Adds a C16 bias row to every row of a C16 block.
    .section .text.vrk_stack_add_bias_f16_c16,"ax",4
    .global vrk_stack_add_bias_f16_c16
    .type vrk_stack_add_bias_f16_c16, @function
vrk_stack_add_bias_f16_c16:
    .native vrk_stack_add_bias_f16_c16
    br m10
