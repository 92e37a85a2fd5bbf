// Plain explanations of the service's outcomes. The envelope's Msg is always shown as it stands;
// beside it the console says in plain words what it means and, where the message concerns one
// input, shows it next to that input. Routes that share a message with different causes (the
// several "添加失败!") get their own explanation.

// Msg -> {text, field}: field names the request parameter the message concerns.
const BY_MSG = {
  'E!': { text: '账号或密码不正确（管理员账号停用后也无法登录）。' },
  '请重新登录!': { text: '登录已失效，请重新登录。' },
  '重复添加!': { text: '这个序列号已经登记过。', field: 'T_sn' },
  'T_sn 不存在!': { text: '这个序列号没有登记为设备，请先在“设备”页登记。', field: 'T_sn' },
  'T_Class_id 分类设备列表 为空!': { text: '所选分类还没有成员设备，请先在“分类”页为它添加设备。', field: 'T_Class_id' },
  'T_Class_id 错误!': { text: '没有选择分类。', field: 'T_Class_id' },
  'T_task_id 错误!': { text: '任务不存在，或不属于当前账号。' },
  'T_class 错误!': { text: '分类不存在。' },
  'Id 错误!': { text: '记录不存在或已被删除。' },
  '没有权限!': { text: '这个分类属于另一位管理员，不能查看或修改。' },
  '修改失败!': { text: '修改没有保存：数据库写入失败，请稍后重试。' },
  '删除失败！': { text: '删除没有完成：数据库写入失败，请稍后重试。' },
  '删除失败!': { text: '删除没有完成：数据库写入失败，请稍后重试。' },
  '添加失败!': { text: '没有添加：数据库拒绝了写入（例如文字过长），或写入失败。' },
  'T_t 错误!': { text: '温度必须是数字。', field: 'T_t' },
  'T_rh 错误!': { text: '湿度必须是数字。', field: 'T_rh' },
  'err T_Data!': { text: '批量数据为空或格式不对。' },
  'oss!': { text: '文件已生成，但存入文件存储失败，请稍后重试。' },
  'Width 错误!': { text: '图表宽度超出 1 到 20000。' },
  'T_min 错误!': { text: '温度下限不是有效数字，或与上限不相容（有测试事件时必须给出温度上下限）。', field: 'T_min' },
  'T_max 错误!': { text: '温度上限不是有效数字，或与下限不相容（有测试事件时必须给出温度上下限）。', field: 'T_max' },
  'RH_min 错误!': { text: '湿度下限不是有效数字，或与上限不相容。', field: 'RH_min' },
  'RH_max 错误!': { text: '湿度上限不是有效数字，或与下限不相容。', field: 'RH_max' },
  '统计失败!': { text: '统计没有完成：任务的验证方案无法读取。' },
  '数据提取中,请稍后重试!': { text: '这个任务正在提取数据或补漏，请等它结束后再试。' },
  '密码错误!': { text: '密码不正确：签署和重新打开须填写签署人自己的登录密码（输错会计为一次登录失败，多次后暂时不能再试）。', field: 'Password' },
  '需先编制!': { text: '还没有有效的“编制”签署：审核和批准之前须先编制。', field: 'Meaning' },
  '需先审核!': { text: '还没有有效的“审核”签署：批准之前须先审核。', field: 'Meaning' },
  '已编制!': { text: '这个任务已经有有效的签署，不能再次编制；请选择“审核”或“批准”。', field: 'Meaning' },
  '同一账户不能重复签署!': { text: '当前账号已经签署过这个任务：编制、审核和批准须由不同的账号签署。' },
  '编制须由任务所有者签署!': { text: '这个任务有所有者，“编制”只能由所有者本人（用户账号）签署。', field: 'Meaning' },
  '审核与批准须由管理员签署!': { text: '“审核”和“批准”只能由管理员签署。', field: 'Meaning' },
  '任务已批准,数据已锁定!': { text: '任务已批准，数据已锁定：不能再修改或签署，除非管理员重新打开任务。' },
  '请填写修改原因!': { text: '任务已有签署，修改须填写修改原因。', field: 'Reason' },
  '任务未批准!': { text: '只有已批准的任务才需要重新打开。' },
  '签署失败!': { text: '没有签署：记录或签署无法读取或写入，请稍后重试。' },
  '读取失败!': { text: '记录无法读取，请稍后重试。' },
  'Cert_no 错误!': { text: '证书编号不能为空，最多 256 个字节（一个汉字占 3 个字节）。', field: 'Cert_no' },
  'Lab 错误!': { text: '校准机构最多 256 个字节（一个汉字占 3 个字节）。', field: 'Lab' },
  'Cal_date 错误!': { text: '校准日期没有填写，或不是有效的日期（YYYY-MM-DD）或日期时间。', field: 'Cal_date' },
  'Due_date 错误!': { text: '有效期至没有填写、不是有效的日期或日期时间，或早于校准日期。', field: 'Due_date' },
  'Points 错误!': { text: '校准点不对：须至少有一个点，每个点有量（T 或 RH）、数字的标准值和示值；每个量最多 10 个点，同一个量的两个点示值不能相同。', field: 'Points' },
  'Corrected 错误!': { text: '“使用校准修正值”只能是 0（原始读数）或 1（校准修正值）。', field: 'Corrected' },
};

// Route-specific causes of a shared message.
const BY_ROUTE = {
  '/User/Add 添加失败!': '没有添加用户。可能的原因：账号已被其他用户使用；姓名或账号过长（最多 256 个字符）；数据库写入失败。',
  '/DeviceClass/Add 添加失败!': '没有添加分类。可能的原因：名称过长（最多 256 个字符）；数据库写入失败。',
  '/DeviceClassList/Add 添加失败!': '没有添加成员。可能的原因：这个设备已经是该分类的成员；数据库写入失败。',
  '/Task/Add 添加失败!': '没有创建任务。可能的原因：名称过长（最多 256 个字符）；数据库写入失败。',
  '/Device/Add 添加失败!': '没有登记设备。可能的原因：序列号或 SIM 卡号过长；数据库写入失败。',
  '/DeviceCalibration/Add 添加失败!': '没有添加证书：数据库写入失败，请稍后重试。',
  '/TaskData/Calibration 读取失败!': '校准状态没有读取：任务数据或设备的校准证书无法读取，请稍后重试。',
  '/UserTaskData/Calibration 读取失败!': '校准状态没有读取：任务数据或设备的校准证书无法读取，请稍后重试。',
  '/TaskData/Add 添加失败!': '没有添加数据。可能的原因：时间格式不对；数据库写入失败。',
  '/Login_Admin_verification E!': '管理员账号或密码不正确，或这个管理员账号已停用。',
  '/Login_verification E!': '用户账号或密码不正确。',
};

// The plain explanation of an envelope (or of a transport failure: Code 0) for route.
export function explain(env, route = '') {
  if (!env) return '';
  const code = env.Code, m = env.Msg;
  if (code === 0) return '无法连接服务，请检查网络或服务是否在运行。';
  if (code >= 204 && code <= 207) {
    return 'PDF 没有生成：报告字体缺失或文件无法写入' + (typeof env.Data === 'string' && env.Data ? '（' + env.Data + '）' : '') + '。';
  }
  if (BY_ROUTE[route + ' ' + m]) return BY_ROUTE[route + ' ' + m];
  if (BY_MSG[m]) return BY_MSG[m].text;
  if (/ 错误!$/.test(m || '')) return '参数 ' + m.replace(/ 错误!$/, '') + ' 的值不对。';
  if (code === 200) return '';
  if (code === 503) return '服务暂时忙不过来，请稍后重试。';
  return '操作没有完成（代码 ' + code + '）。';
}

// The request parameter a message concerns, or ''.
export function fieldOf(env) {
  const e = env && BY_MSG[env.Msg];
  if (e && e.field) return e.field;
  const m = /^(\S+) 错误!$/.exec((env && env.Msg) || '');
  return m ? m[1] : '';
}
