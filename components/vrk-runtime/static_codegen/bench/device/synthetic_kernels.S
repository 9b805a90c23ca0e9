// The kernels that the packaging benchmark's synthetic schedule calls, as
// native bodies: packaging only links them.

    .section .text.vrk_stack_layer_norm_affine_f16,"ax",4
    .global vrk_stack_layer_norm_affine_f16
vrk_stack_layer_norm_affine_f16:
    .native vrk_stack_layer_norm_affine_f16
    br m10

    .section .text.vrk_stack_gemm_f16_r64_i128_o64,"ax",4
    .global vrk_stack_gemm_f16_r64_i128_o64
vrk_stack_gemm_f16_r64_i128_o64:
    .native vrk_stack_gemm_f16_r64_i128_o64
    br m10

    .section .text.vrk_stack_add_f16,"ax",4
    .global vrk_stack_add_f16
vrk_stack_add_f16:
    .native vrk_stack_add_f16
    br m10

    .section .text.vrk_stack_gelu_f16,"ax",4
    .global vrk_stack_gelu_f16
vrk_stack_gelu_f16:
    .native vrk_stack_gelu_f16
    br m10

    .section .text.vrk_stack_flash_attention_q64_128_k64_128,"ax",4
    .global vrk_stack_flash_attention_q64_128_k64_128
vrk_stack_flash_attention_q64_128_k64_128:
    .native vrk_stack_flash_attention_q64_128_k64_128
    br m10

    .section .text.vrk_stack_reblock_a16_f16,"ax",4
    .global vrk_stack_reblock_a16_f16
vrk_stack_reblock_a16_f16:
    .native vrk_stack_reblock_a16_f16
    br m10
